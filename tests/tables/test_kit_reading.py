"""LumoTableManager: listing and reading kit files, and the kit list provider."""
import fcntl
import glob
import os
import subprocess
import sys
import threading

import pytest

from orvocore import QelUtils
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

STAMPED = "Demo_2024030514070987+0800"
RECORD = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0], "STEERING_H": [-45.0, 45.0],
          "STEERING_V": [-45.0, 45.0], "OFFSET_TX": [0, 5, 15, 10], "OFFSET_RX": [0, 5, 15, 10]}


def outcome(ret):
    return ret.RetCode, ret.RetMsg


def lines(log):
    return [(level, message) for _, level, message in log()]


def test_listing_pattern_and_order(kit_manager, files_dir):
    for name in ["LUMO_b.csv", "LUMO_B.csv", "LUMO_.csv", "LUMO_a.csv", "lumo_c.csv",
                 "LUMO_d.CSV", "LUMO_e.csv.bak", "xLUMO_f.csv", "LUMO_[g].csv"]:
        (files_dir / name).write_text("")
    (files_dir / "sub").mkdir()
    (files_dir / "sub" / "LUMO_h.csv").write_text("")
    paths = kit_manager()._getLumoTablePath()
    assert paths == [os.path.join(str(files_dir), name) for name in
                     ["LUMO_.csv", "LUMO_B.csv", "LUMO_[g].csv", "LUMO_a.csv", "LUMO_b.csv"]]


def test_listing_in_a_directory_with_pattern_characters(tmp_path, monkeypatch, write_kit):
    directory = tmp_path / "kits[1]*"
    directory.mkdir()
    (directory / "LUMO_x.csv").write_text("")
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(directory))
    assert T.LumoTableManager(7, 4)._getLumoTablePath() == [str(directory / "LUMO_x.csv")]


def test_read_back_what_the_writer_wrote(kit_manager, files_dir, log):
    writer = kit_manager()
    writer._LumoTable[STAMPED] = dict(RECORD)
    writer.saveLumoFile(STAMPED)
    reader = kit_manager()
    ret = reader.parse()
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, "", None)
    assert reader._LumoTable == {STAMPED: RECORD}
    path = files_dir / ("LUMO_%s.csv" % STAMPED)
    assert lines(log)[-2:] == [("INFO", "Parsing (%s)%s done" % (STAMPED, path)),
                               ("DEBUG", "Valid custom Lumo name")]


def test_no_kit_file(kit_manager, files_dir, write_kit, log):
    manager = kit_manager()
    message = "'%s' does not exist any Lumo table" % files_dir
    assert outcome(manager.parse()) == (RetCode.ERROR_BF_NO_LUMO, message)
    assert lines(log) == [("ERROR", message)]
    path = write_kit("x")
    assert manager.getLumoList().RetData == [STAMPED]
    path.unlink()
    assert manager.getLumoList(force_refresh=True).RetData == [STAMPED]
    assert outcome(manager.parse()) == (RetCode.ERROR_BF_NO_LUMO, message)


def test_missing_files_directory_lists_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(tmp_path / "absent"))
    assert T.LumoTableManager(7, 4).parse().RetCode is RetCode.ERROR_BF_NO_LUMO


def test_no_kit_stored(kit_manager, write_kit, log):
    path = write_kit("x", [("DEV_TYPE", 7)])
    ret = kit_manager().parse()
    assert outcome(ret) == (RetCode.ERROR_BF_NO_LUMO, "No available Lumo table here")
    assert lines(log) == [("ERROR", "Skip %s due to unknown file" % path),
                          ("ERROR", "No available Lumo table here")]


@pytest.mark.parametrize("rows, stored", [
    # Later rows replace earlier ones; blank lines and unknown keys are skipped.
    ("LUMO_NAME,first\r\n\r\nLUMO_NAME,K_2024030514070987+0800,extra\r\nNOTE,x\r\n"
     "TYPE,0\r\nTYPE,-4\r\n", {"TYPE": -4}),
    ("LUMO_NAME,K\r\nSPACING,0.5,0.5,9\r\nSPACING, 1 ,\t2e1 \r\n", {"SPACING": [1.0, 20.0]}),
    ("LUMO_NAME,K\r\nSTEERING,-45,45\r\n,1,2\r\nH,3,4\r\n",
     {"STEERING": [-45.0, 45.0], "": [1.0, 2.0], "H": [3.0, 4.0]}),
    ("LUMO_NAME,K\r\nTX,1,2,3,4\r\nRX, -1 ,+2,3_0,4\r\nOFFSET_R,0,0,0,0\r\n",
     {"TX": [1, 2, 3, 4], "RX": [-1, 2, 30, 4], "OFFSET_R": [0, 0, 0, 0]}),
    ("LUMO_NAME,K\r\nT,1,2\r\n_,3,4\r\n", {"T": [1.0, 2.0], "_": [3.0, 4.0]}),
    # Integer cells read as the host's int() reads them.
    ("LUMO_NAME,K\r\nOFFSET_TX,007,-0,-123456789012345678901,\u0663\r\n",
     {"OFFSET_TX": [7, 0, -123456789012345678901, 3]}),
    ("LUMO_NAME,K\r\nDEV_TYPE, 7 \r\ntype,5\r\nSPACINGS,1\r\n", {"DEV_TYPE": 7}),
    ('"LUMO_NAME","K"\n"OFFSET_TX","1",2,"3","4"\n', {"OFFSET_TX": [1, 2, 3, 4]}),
])
def test_row_rules(kit_manager, write_kit, rows, stored):
    manager = kit_manager()
    write_kit("x", rows)
    assert manager.parse().RetCode is RetCode.OK
    name = list(manager._LumoTable)[0]
    assert name in ("K", "K_2024030514070987+0800")
    assert manager._LumoTable == {name: stored}
    for key, value in manager._LumoTable[name].items():
        assert [type(v) for v in value] == [type(v) for v in stored[key]] if isinstance(
            value, list) else type(value) is int


def test_name_row_names_the_kit(kit_manager, write_kit):
    write_kit("FileName", [("LUMO_NAME", "RowName"), ("TYPE", 0)])
    manager = kit_manager()
    manager.parse()
    assert manager._LumoTable == {"RowName": {"TYPE": 0}}


def test_later_duplicate_replaces_earlier_in_place(kit_manager, write_kit):
    write_kit("a", [("LUMO_NAME", "Dup"), ("TYPE", 0), ("DEV_TYPE", 7)])
    write_kit("b", [("LUMO_NAME", "Mid"), ("TYPE", 0)])
    write_kit("c", [("LUMO_NAME", "Dup"), ("TYPE", 0)])
    manager = kit_manager()
    manager.parse()
    assert list(manager._LumoTable.items()) == [("Dup", {"TYPE": 0}), ("Mid", {"TYPE": 0})]


def test_dropped_files(kit_manager, write_kit, files_dir, log):
    paths = {
        "a": write_kit("a", [("DEV_TYPE", 8), ("LUMO_NAME", "A")]),
        "b": write_kit("b", [("LUMO_NAME", "B"), ("TYPE", 2), ("SPACING", "x")]),
        "c": write_kit("c", [("LUMO_NAME", "C")] + [("OFFSET_TX", 1, 2, 3)]),
        "d": write_kit("d", [("LUMO_NAME", "D"), ("SPACING", "0.5")]),
        "e": write_kit("e", [("LUMO_NAME", "E"), ("STEERING_V", "x", "1")]),
        "f": write_kit("f", [("LUMO_NAME",), ("TYPE", 0)]),
        "g": write_kit("g", [("LUMO_NAME", ""), ("TYPE", 0)]),
        "h": write_kit("h", [("LUMO_NAME", "H"), ("TYPE", "1.0")]),
        "i": write_kit("i", "placeholder"),
        "ok": write_kit("ok", [("LUMO_NAME", "OK"), ("TYPE", 0)]),
    }
    paths["i"].write_bytes(b"LUMO_NAME,I\r\nTYPE,0\r\n\xff\r\n")
    manager = kit_manager()
    assert manager.parse().RetCode is RetCode.OK
    assert manager._LumoTable == {"OK": {"TYPE": 0}}
    exception = ("ERROR", "exception")
    assert lines(log) == [
        ("WARNING", "Skip %s, due to dev type(8) not match" % paths["a"]),
        ("ERROR", "Skip %s due to unknown file" % paths["a"]),
        ("ERROR", "Unknown custom type: 2"),
        ("ERROR", "OFFSET_TX: number of channel:3 not equal to 4"),
        exception, exception,
        # A failure ends the file's reading: no "unknown file" line follows it, even when no
        # name was read (f: name row without its cell, i: undecodable before any row).
        exception,
        ("ERROR", "Skip %s due to unknown file" % paths["g"]),
        exception,
        exception,
        ("INFO", "Parsing (OK)%s done" % paths["ok"])]


def test_empty_support_list_drops_files_with_a_device_type(files_dir, write_kit):
    write_kit("a", [("LUMO_NAME", "A"), ("DEV_TYPE", 7)])
    write_kit("b", [("LUMO_NAME", "B"), ("TYPE", 0)])
    manager = T.LumoTableManager(7, 4)
    manager.parse()
    assert manager._LumoTable == {"B": {"TYPE": 0}}


def test_file_that_cannot_be_opened_is_skipped(kit_manager, write_kit, files_dir, log):
    (files_dir / "LUMO_a.csv").symlink_to(files_dir / "absent")
    write_kit("b", [("LUMO_NAME", "B"), ("TYPE", 0)])
    manager = kit_manager()
    manager.parse()
    assert list(manager._LumoTable) == ["B"]
    assert lines(log)[:2] == [("ERROR", "exception"),
                              ("INFO", "Parsing (B)%s done" % (files_dir / "LUMO_b.csv"))]


NOT_REGULAR = {"FIFO": os.mkfifo, "directory": os.mkdir,
               "link to a FIFO": lambda path: (os.mkfifo(str(path) + ".fifo"),
                                               os.symlink(str(path) + ".fifo", path))}


@pytest.mark.parametrize("kind", list(NOT_REGULAR))
def test_what_is_not_a_regular_file_is_skipped_without_blocking(write_kit, files_dir, kind):
    # Anyone who may write the files directory can make these; a reading opens nothing that
    # blocks (a FIFO without a writer would, for ever) and reads regular files only.
    NOT_REGULAR[kind](files_dir / "LUMO_a.csv")
    write_kit("b", [("LUMO_NAME", "B"), ("TYPE", 0)])
    script = ("import logging, sys\n"
              "logging.basicConfig(stream=sys.stdout, format='%(levelname)s %(message)s')\n"
              "from orvocore.qeldev import QelTableManager as T\n"
              "print(T.LumoTableManager(7, 4, support_dev=[7]).getLumoList().RetData)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "ERROR Skip %s due to unknown file" % (files_dir / "LUMO_a.csv"), "['B']"]


# Another holder of the kit file (a save or a rename's rewrite, in place): it takes the file's
# exclusive lock, writes the new text up to `cut` bytes, says so, and writes the rest and lets go
# only once `finish()` returns.
HALF_WRITER = r"""
import fcntl, os, sys
def write_slowly(path, text, cut, say, finish):
    fd = os.open(path, os.O_WRONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.ftruncate(fd, 0)
        os.write(fd, text[:cut])
        say()
        finish()
        os.write(fd, text[cut:])
    finally:
        os.close(fd)
"""


@pytest.mark.parametrize("holder", ["thread", "process"])
def test_a_reading_waits_for_a_kit_file_being_written_and_reads_it_whole(
        kit_manager, write_kit, kit_rows, kit_text, log, on_lock_refused, holder):
    # The writer finishes once the reading waits for the file's lock (or has ended), not before.
    path = write_kit(STAMPED, kit_rows(name=STAMPED, kind=1))
    text = kit_text(kit_rows(name=STAMPED, kind=1, offsets=(1, 2, 3, 4))).encode()
    cut = text.index(b"OFFSET_TX,") + len(b"OFFSET_TX,1,2")  # the row half written
    if holder == "thread":
        namespace = {}
        exec(HALF_WRITER, namespace)
        half, told = threading.Event(), threading.Event()
        writer = threading.Thread(target=namespace["write_slowly"],
                                  args=(str(path), text, cut, half.set, told.wait))
        writer.start()
        assert half.wait(30)
        finish, ended = told.set, writer.join
    else:
        writer = subprocess.Popen(
            [sys.executable, "-c", HALF_WRITER + "write_slowly(sys.argv[1], sys.argv[2].encode(), "
             "int(sys.argv[3]), lambda: print('half', flush=True), sys.stdin.readline)",
             str(path), text.decode(), str(cut)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert writer.stdout.readline() == "half\n"
        finish, ended = writer.stdin.close, lambda: writer.wait(timeout=30)
    on_lock_refused(finish)
    try:
        manager = kit_manager()
        ret = manager.getLumoList()
    finally:
        finish()
        ended()
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, [STAMPED])
    new = [1, 2, 3, 4]
    assert manager._LumoTable == {STAMPED: dict(RECORD, OFFSET_TX=new, OFFSET_RX=new)}
    assert path.read_bytes() == text
    assert [entry for entry in lines(log) if entry[0] not in ("DEBUG", "INFO")] == []


@pytest.mark.parametrize("when", ["before it is opened", "right after it is opened",
                                  "while the reading waits for its lock"])
def test_a_kit_file_a_save_replaced_under_the_reading_is_that_kit_s_file(
        kit_manager, write_kit, kit_rows, kit_text, files_dir, monkeypatch, log, on_lock_refused,
        when):
    # A save renames a new file over the kit's name: after the reading looked at the name, once
    # it opened the old file, or while it waited for the old file's lock (held by the save). The
    # name leads to a regular file, so that is the kit's file now: read at once, without listing
    # again, and known as the kit's file to the edit that follows.
    path = write_kit(STAMPED, kit_rows(name=STAMPED, kind=1))
    saved = files_dir / ".saved.tmp"
    saved.write_bytes(kit_text(kit_rows(name=STAMPED, kind=1, offsets=(1, 2, 3, 4))).encode())
    real_open, real_glob, listings = os.open, glob.glob, []

    def save():
        if saved.exists():
            os.replace(str(saved), str(path))

    held = None
    if when == "before it is opened":
        def opening(file, *args, **kwargs):
            if os.fspath(file) == str(path):
                save()
            return real_open(file, *args, **kwargs)
        monkeypatch.setattr(os, "open", opening)
    elif when == "right after it is opened":
        def opening(file, *args, **kwargs):
            fd = real_open(file, *args, **kwargs)
            if os.fspath(file) == str(path):
                save()  # the open file has no name left
            return fd
        monkeypatch.setattr(os, "open", opening)
    else:
        held = open(str(path), "rb")
        fcntl.flock(held, fcntl.LOCK_EX)
        on_lock_refused(lambda: (save(), held.close()))
    monkeypatch.setattr(glob, "glob", lambda *a, **k: listings.append(1) or real_glob(*a, **k))
    try:
        manager = kit_manager()
        ret = manager.getLumoList()
    finally:
        if held is not None:
            held.close()
    assert not saved.exists()  # the save came in between
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, [STAMPED])
    new = [1, 2, 3, 4]
    assert manager._LumoTable == {STAMPED: dict(RECORD, OFFSET_TX=new, OFFSET_RX=new)}
    assert len(listings) == 2  # one listing: two that agree
    assert [entry for entry in lines(log) if entry[0] not in ("INFO",)] == [
        ("DEBUG", "Valid custom Lumo name")]
    # An edit that renames the kit moves only the file this manager read, as it read it.
    edited = manager.setLumoInfo(STAMPED, [5.0, 5.0], [-45.0, 45.0], [-45.0, 45.0], [4, 3, 2, 1],
                                 new, newKitName="Demo")
    assert (edited.RetCode, edited.RetMsg) == (RetCode.OK, "")
    [renamed] = manager._LumoTable
    assert renamed == edited.RetData and renamed.startswith("Demo_")
    assert os.listdir(str(files_dir)) == ["LUMO_%s.csv" % renamed]
    again = kit_manager()
    assert again.getLumoList().RetData == [renamed]
    assert again._LumoTable[renamed] == dict(RECORD, OFFSET_TX=[4, 3, 2, 1], OFFSET_RX=new)


def test_a_kit_file_saved_again_at_every_open_is_not_taken_for_an_unknown_file(
        kit_manager, write_kit, kit_rows, kit_text, files_dir, monkeypatch, log):
    # Another process saves the kit again between every look and open: the name keeps leading to
    # a new regular file, so the kit keeps moving on; the reading lists again and says it may be
    # short, and never calls the kit's file an unknown one.
    path = write_kit(STAMPED, kit_rows(name=STAMPED, kind=1))
    text = kit_text(kit_rows(name=STAMPED, kind=1)).encode()
    saved, real_open = files_dir / ".saved.tmp", os.open

    def opening(file, *args, **kwargs):
        if os.fspath(file) == str(path):
            saved.write_bytes(text)
            os.replace(str(saved), str(path))
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(os, "open", opening)
    ret = kit_manager().parse()
    assert outcome(ret) == (RetCode.ERROR_BF_NO_LUMO, "No available Lumo table here")
    assert [entry for entry in lines(log) if entry[0] in ("WARNING", "ERROR")] == [
        ("WARNING", "The kits of %s may be short: it kept changing through 10 listings"
         % files_dir),
        ("ERROR", "No available Lumo table here")]


def test_a_listing_that_never_settles_says_the_kits_may_be_short(
        kit_manager, write_kit, files_dir, monkeypatch, log):
    # Two listings in a row never agree: kit B is there in every other one (files that keep
    # moving). A reading that took one of those listings as whole could drop B in silence; it
    # holds what its last listing shows and says that the kits may be short.
    write_kit("A", [("LUMO_NAME", "A"), ("TYPE", 0)])
    b = write_kit("B", [("LUMO_NAME", "B"), ("TYPE", 0)])
    real_glob, listings = glob.glob, []

    def flickering(*args, **kwargs):
        found = [path for path in real_glob(*args, **kwargs)
                 if len(listings) % 2 == 0 or path != str(b)]
        listings.append(found)
        return list(found)

    monkeypatch.setattr(glob, "glob", flickering)
    manager = kit_manager()
    ret = manager.getLumoList()
    last = [os.path.basename(path)[len("LUMO_"):-len(".csv")] for path in listings[-1]]
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, last)
    assert manager._LumoTable == {kit: {"TYPE": 0} for kit in last}
    assert [entry for entry in lines(log) if entry[0] not in ("DEBUG", "INFO")] == [
        ("WARNING", "The kits of %s may be short: it kept changing through 10 listings"
         % files_dir)]
    assert sorted(os.listdir(str(files_dir))) == ["LUMO_A.csv", "LUMO_B.csv"]


def test_rows_that_are_not_lists_drop_the_file(kit_manager, write_kit, monkeypatch, log):
    # The reader is looked up when parse runs; whatever it yields is checked before use.
    import csv
    real = csv.reader
    monkeypatch.setattr(csv, "reader", lambda stream: (tuple(row) for row in real(stream)))
    write_kit("a", [("LUMO_NAME", "A"), ("TYPE", 0)])
    assert kit_manager().parse().RetCode is RetCode.ERROR_BF_NO_LUMO
    assert lines(log)[0] == ("ERROR", "exception")


@pytest.mark.parametrize("offsets, read", [
    ((1, 2, 3, 4, 5, 6, 7, 8), True),  # the flat offsets of both polarisations
    ((1, 2, 3, 4), True),              # one value per channel, the form that others write
    ((1, 2, 3), False),
    ((1, 2, 3, 4, 5), False),
    ((1, 2, 3, 4, 5, 6, 7, 8, 9), False),
])
def test_two_polarisations_offset_rows(files_dir, write_kit, kit_rows, log, offsets, read):
    path = write_kit("a", kit_rows(offsets=offsets))
    text = path.read_bytes()
    manager = T.LumoTableManager(7, 4, num_polar=2, support_dev=[7])
    manager.parse()
    if not read:
        assert manager._LumoTable == {}
        assert ("ERROR", "OFFSET_TX: number of channel:%d not equal to 4" % len(offsets)) in (
            lines(log))
        return
    # Held as read, so that saving writes back the very file.
    assert manager._LumoTable == {STAMPED: dict(RECORD, OFFSET_TX=list(offsets),
                                                OFFSET_RX=list(offsets))}
    path.unlink()
    assert manager.saveLumoFile(STAMPED).RetCode is RetCode.OK
    assert (files_dir / ("LUMO_%s.csv" % STAMPED)).read_bytes() == text


def test_parse_replaces_the_table_and_keeps_the_selection(kit_manager, write_kit):
    manager = kit_manager()
    old = manager._LumoTable
    old["Gone"] = {"TYPE": 0}
    manager._selectLumo("Gone")
    write_kit("a", [("LUMO_NAME", "A"), ("TYPE", 0)])
    manager.parse()
    assert manager._LumoTable is not old and list(manager._LumoTable) == ["A"]
    assert manager._lumo_name == "Gone"
    assert manager.getLumoInfo().RetMsg == "getLumoInfo exception"


# --- Listing and the kit list provider ------------------------------------------------------------

class Provider:
    def __init__(self, table=None, answer=None):
        self.calls = []
        self.table = table if table is not None else {"Remote": {"TYPE": 0}}
        self.answer = answer

    def __call__(self, *args, **keywords):
        self.calls.append((args, keywords))
        return self.answer if self.answer is not None else QelUtils.RetType(data=self.table)


def test_list_reads_files_only_when_empty_or_forced(kit_manager, write_kit):
    write_kit("a", [("LUMO_NAME", "A"), ("TYPE", 0)])
    manager = kit_manager()
    ret = manager.getLumoList()
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, "", ["A"])
    write_kit("b", [("LUMO_NAME", "B"), ("TYPE", 0)])
    assert manager.getLumoList(False).RetData == ["A"]
    assert manager.getLumoList(True).RetData == ["A", "B"]
    assert ret.RetData is not manager.getLumoList().RetData


def test_provider_table_becomes_the_table(kit_manager, files_dir):
    provider = Provider()
    support = [7, 9]
    manager = T.LumoTableManager(3, 16, num_polar=2, support_dev=support, is_web_mode=True)
    ret = manager.getLumoList(force_refresh=True, callback=provider)
    assert ret.RetData == ["Remote"]
    assert manager._LumoTable is provider.table
    args, keywords = provider.calls[0]
    assert args == (3, 16, support) and args[2] is support and keywords == {}


def test_failing_provider_answer_is_returned(kit_manager):
    answer = QelUtils.RetType(RetCode.ERROR_BF_LUMO, "no kits remotely")
    manager = T.LumoTableManager(3, 16, is_web_mode=True)
    manager._LumoTable["Local"] = {}
    assert manager.getLumoList(True, Provider(answer=answer)) is answer
    assert list(manager._LumoTable) == ["Local"]


def test_provider_error_reaches_the_caller(kit_manager):
    def broken(*args):
        raise ConnectionError("owner gone")
    with pytest.raises(ConnectionError):
        kit_manager().getLumoList(callback=broken)


def test_provider_table_then_files(kit_manager, write_kit):
    write_kit("a", [("LUMO_NAME", "A"), ("TYPE", 0)])
    manager = kit_manager()
    assert manager.getLumoList(callback=Provider()).RetData == ["Remote"]
    assert manager.getLumoList(callback=Provider({})).RetData == ["A"]


def test_web_mode_reads_no_file(files_dir, write_kit, log):
    write_kit("a", [("LUMO_NAME", "A"), ("TYPE", 0)])
    manager = T.LumoTableManager(7, 4, support_dev=[7], is_web_mode=True)
    ret = manager.parse()
    assert (ret.RetCode, ret.RetMsg) == (RetCode.OK, "")
    assert manager.getLumoList(True).RetData == [] and log() == []
