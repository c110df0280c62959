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
        ("INFO", "Ready to save %s" % new_path),
        ("INFO", "Deleted %s" % path),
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


def test_failed_rename_on_read_keeps_both_entries(kit_manager, write_kit, kit_rows, files_dir,
                                                  log):
    path = write_kit("x", kit_rows(name="a/b"))
    manager = kit_manager()
    assert manager.parse().RetCode is RetCode.OK
    names = list(manager._LumoTable)
    assert names[0] == "a/b" and STAMP.match(names[1]).group(1) == "a/b"
    assert manager._LumoTable[names[0]] is manager._LumoTable[names[1]]
    assert path.exists() and os.listdir(files_dir) == ["LUMO_x.csv"]
    assert ("LumoTbl", "ERROR", "Rename file failed") in log()
