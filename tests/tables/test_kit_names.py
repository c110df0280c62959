"""LumoTableManager: time-stamped custom kit names, and the renaming of unstamped kits on read."""
import datetime
import os
import re
import time

import pytest

from orvocore.QelPublic import RetCode

STAMP = re.compile(r"^(.*)_(\d{14})(\d\d)([+-]\d{4})$")


@pytest.fixture
def zone(monkeypatch):
    """zone(tz) switches the process's local time zone for the test."""
    def switch(tz):
        monkeypatch.setenv("TZ", tz)
        time.tzset()
    yield switch
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize("tz, offset", [("UTC", "+0000"), ("Asia/Shanghai", "+0800"),
                                        ("America/New_York", None), ("Asia/Kolkata", "+0530")])
def test_full_name_is_one_local_reading(kit_manager, zone, tz, offset):
    zone(tz)
    manager = kit_manager()
    before = datetime.datetime.now().astimezone()
    name = manager.computeLumoFullName("Array")
    after = datetime.datetime.now().astimezone()
    base, seconds, hundredths, sign_offset = STAMP.match(name).groups()
    assert base == "Array" and len(name) == len("Array") + 22
    assert sign_offset == (offset or before.strftime("%z"))
    stamp = datetime.datetime.strptime(seconds + hundredths + "0000" + sign_offset,
                                       "%Y%m%d%H%M%S%f%z")
    # Cut, not rounded: the stamp lies within the hundredth before the reading.
    assert before - datetime.timedelta(seconds=0.01) < stamp <= after


def test_full_name_keeps_any_base(kit_manager):
    manager = kit_manager()
    stamped = manager.computeLumoFullName(kitName="Array_2024030514070987+0800")
    assert STAMP.match(stamped).group(1) == "Array_2024030514070987+0800"
    odd = "\udcff, \"q\"\0"
    assert manager.computeLumoFullName(odd).startswith(odd + "_")
    with pytest.raises(TypeError):
        manager.computeLumoFullName(None)


@pytest.mark.parametrize("text, valid", [
    ("2024030514070987+0800", True),
    ("2024030514070987-0500", True),
    ("2024030514070987+0000", True),
    ("20240305140709xy+0800", True),
    ("20240305140709é\udcff+0800", True),
    ("2024022914070987+0800", True),
    ("2024030514070987+0800+extra", True),
    ("2024123123595987+9959", True),
    ("2024123123596187-0000", True),
    ("2023022914070987+0800", False),
    ("2024030524070987+0800", False),
    ("2024031314600987+0800", False),
    ("2024031314076287+0800", False),
    ("2024130514070987+0800", False),
    ("2024033214070987+0800", False),
    ("2024000514070987+0800", False),
    ("2024030514070987", False),
    ("2024030514070987+08", False),
    ("2024030514070987+0860", False),
    ("2024030514070987+08:00", False),
    ("2024030514070987+0800-0500", False),
    ("202403051407098+0800", False),
    ("20240305140709870+0800", False),
    (" 024030514070987+0800", False),
    ("2024030514070987+", False),
    ("+0800", False),
    ("final", False),
    ("2023-01-01", False),
    ("", False),
    ("２０２４030514070987+0800", False),
    (None, False),
])
def test_stamp_check(kit_manager, log, text, valid):
    assert kit_manager()._LumoTableManager__checkLumoTimeFormat(time_str=text) is valid
    assert log() == []


def test_unstamped_custom_kit_is_renamed_on_read(kit_manager, write_kit, kit_rows, files_dir,
                                                  log):
    path = write_kit("Legacy-file", kit_rows(name="Demo"))
    write_kit("Official", kit_rows(name="Official", kind=0))
    write_kit("Stamped", kit_rows(name="Good_2024030514070987+0800"))
    manager = kit_manager()
    manager._selectLumo("")
    assert manager.parse().RetCode is RetCode.OK
    names = list(manager._LumoTable)
    assert names[1:] == ["Official", "Good_2024030514070987+0800"]
    assert STAMP.match(names[0]).group(1) == "Demo"
    new_path = files_dir / ("LUMO_%s.csv" % names[0])
    assert not path.exists()
    assert sorted(os.listdir(files_dir)) == sorted(
        ["LUMO_Official.csv", "LUMO_Stamped.csv", new_path.name])
    assert new_path.read_bytes().startswith(("LUMO_NAME,%s\r\n" % names[0]).encode())
    assert [entry[1:] for entry in log()][:7] == [
        ("INFO", "Parsing (Demo)%s done" % path),
        ("INFO", "Invalid custom Lumo name(old format): Demo"),
        ("INFO", " -> new custom Lumo name(new format): %s" % names[0]),
        ("DEBUG", "Rename Lumo -> delete old then add new one"),
        ("INFO", "Deleted %s" % path),
        ("INFO", "Ready to save %s" % new_path),
        ("INFO", "Parsing (Official)%s done" % (files_dir / "LUMO_Official.csv"))]
    # The next reading finds the kit under its stamped name and leaves it alone.
    again = kit_manager()
    again.parse()
    assert list(again._LumoTable) == names


def test_rename_on_read_never_touches_the_name_rows_file(kit_manager, write_kit, kit_rows,
                                                         files_dir):
    other = write_kit("Demo", kit_rows(name="Demo_2024030514070987+0800"))
    write_kit("x", kit_rows(name="Demo"))
    manager = kit_manager()
    manager.parse()
    assert other.exists() and not (files_dir / "LUMO_x.csv").exists()
    assert len(manager._LumoTable) == 2


def test_failed_rename_on_read_keeps_only_the_kit_in_its_file(kit_manager, write_kit, kit_rows,
                                                              files_dir, log):
    # The stamped name can have no file: the kit stays under the name its file gives.
    path = write_kit("x", kit_rows(name="a/b"))
    manager = kit_manager()
    assert manager.parse().RetCode is RetCode.OK
    assert list(manager._LumoTable) == ["a/b"]
    assert path.exists() and os.listdir(files_dir) == ["LUMO_x.csv"]
    assert ("LumoTbl", "ERROR", "Rename file failed") in log()


@pytest.mark.parametrize("taken_by", ["file", "table"])
def test_rename_on_read_takes_the_next_free_stamp(kit_manager, write_kit, kit_rows, kit_text,
                                                  files_dir, coming_stamps, taken_by):
    # Every stamp of the next three seconds is taken, by another kit's file or by a kit read
    # before under that name; the rename goes on to the first free one, past second boundaries.
    *taken, following = coming_stamps(301)
    for i, stamp in enumerate(taken):
        if taken_by == "file":
            write_kit("Dup_" + stamp, kit_rows(name="Other%03d" % i, kind=0))
        else:
            write_kit("A%03d" % i, kit_rows(name="Dup_" + stamp, kind=0))
    old = write_kit("Z", kit_rows(name="Dup", offsets=("1", "2", "3", "4")))
    before = {path.name: path.read_bytes() for path in files_dir.iterdir() if path != old}
    manager = kit_manager()
    assert manager.parse().RetCode is RetCode.OK
    names = list(manager._LumoTable)
    new = names[-1]
    assert new == "Dup_" + following and len(names) == len(taken) + 1
    assert manager._LumoTableManager__checkLumoTimeFormat(following)
    assert [manager._LumoTable[name]["OFFSET_TX"] for name in names] == (
        [[0, 5, 15, 10]] * len(taken) + [[1, 2, 3, 4]])
    # Every other kit's file is as it was; the kit's own old file gave way to its new one.
    assert not old.exists()
    assert {path.name: path.read_bytes() for path in files_dir.iterdir()} == dict(
        before, **{"LUMO_%s.csv" % new: kit_text(kit_rows(name=new,
                                                          offsets=(1, 2, 3, 4))).encode()})


def test_copies_of_one_unstamped_kit_each_keep_their_own_data(kit_manager, write_kit, kit_rows,
                                                              files_dir):
    # Renamed one after the other in one reading, most of them within one hundredth.
    copies = 20
    for i in range(copies):
        write_kit("Dup_copy%02d" % i, kit_rows(name="Dup", offsets=(i, 0, 0, 0)))
    manager = kit_manager()
    manager.parse()
    names = list(manager._LumoTable)
    assert len(set(names)) == copies
    assert all(STAMP.match(name).group(1) == "Dup" for name in names)
    assert sorted(os.listdir(files_dir)) == sorted("LUMO_%s.csv" % name for name in names)
    again = kit_manager()
    again.parse()
    assert list(again._LumoTable) == sorted(names)
    assert sorted(kit["OFFSET_TX"][0] for kit in again._LumoTable.values()) == list(range(copies))
