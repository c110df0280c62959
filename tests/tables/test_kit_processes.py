"""Several processes reading and editing one files directory at once: exactly one of them renames
each unstamped custom kit, every reading lists every kit once under a name it has a file of, an
edit that loses a race keeps no name without a file, and nothing is lost or doubled."""
import contextlib
import errno
import fcntl
import glob
import json
import os
import re
import stat
import subprocess
import sys

import pytest

from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

S0 = "2024030514070987+0800"
S1 = "2025010100000000+0000"
STAMPED = "Demo_" + S0

# The start of both child scripts: `logged` collects every warning and error line, leveled, with
# the error of a logged traceback.
LOGGING_CHILD = r"""
import json, logging, os, sys
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T
logged = []
class Kept(logging.Handler):
    def emit(self, record):
        line = "%s %s" % (record.levelname, record.getMessage())
        if record.exc_info:
            line += " (%s: %s)" % (record.exc_info[0].__name__, record.exc_info[1])
        logged.append(line)
logging.getLogger().addHandler(Kept(logging.WARNING))
"""

# For each directory named by a line of its input: makes a manager of it, answers "ready", waits
# for "go", lists the kits and answers with the names listed and the error lines logged, as JSON;
# then waits for "save", saves every kit listed and answers with the results that failed.
READER = LOGGING_CHILD + r"""
for line in sys.stdin:
    os.environ["ORVOCORE_FILES_DIR"] = line.strip()
    manager = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
    print("ready", flush=True)
    assert sys.stdin.readline() == "go\n"
    names = manager.getLumoList().RetData
    print(json.dumps([names, logged]), flush=True)
    logged.clear()
    assert sys.stdin.readline() == "save\n"
    failed = [name for name in names if manager.saveLumoFile(name).RetCode is not RetCode.OK]
    print(json.dumps(failed + logged), flush=True)
    logged.clear()
"""

PROCESSES, KITS, ROUNDS = 8, 12, 40
STAMPED_NAME = re.compile(r"^(.+)_\d{16}[+-]\d{4}$")


def markers_by_file(directory):
    """{file name: the kit's OFFSET_TX marker} of every file in `directory`."""
    found = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), newline="") as f:
            rows = dict(line.split(",", 1) for line in f.read().split("\r\n") if line)
        found[name] = int(rows["OFFSET_TX"].split(",")[0])
    return found


def base_names(names):
    """The unstamped names of stamped kit names; an unstamped name fails."""
    bases = set()
    for name in names:
        stamped = STAMPED_NAME.match(name)
        assert stamped, name
        bases.add(stamped.group(1))
    return bases


@pytest.fixture
def readers():
    workers = [subprocess.Popen([sys.executable, "-c", READER], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True) for _ in range(PROCESSES)]
    yield workers
    for worker in workers:
        worker.stdin.close()
        worker.wait(timeout=30)


def tell(workers, line):
    for worker in workers:
        worker.stdin.write(line + "\n")
        worker.stdin.flush()


def test_concurrent_readers_list_every_kit_once_and_saving_it_doubles_none(
        readers, tmp_path, files_dir, monkeypatch, kit_rows, kit_text):
    # Each round, every process reads the same fresh directory of unstamped kits at once, so
    # that they all rename the same kits; then each saves every kit it listed. Each process lists
    # each kit once, under the one name that won, logs nothing, and one file per kit is left.
    kits = {"Old%d" % marker for marker in range(KITS)}
    faults = []
    for round_number in range(ROUNDS):
        directory = tmp_path / ("round%d" % round_number)
        directory.mkdir()
        for marker in range(KITS):
            (directory / ("LUMO_Old%d.csv" % marker)).write_bytes(
                kit_text(kit_rows(name="Old%d" % marker, offsets=(marker, 0, 0, 0))).encode())
        tell(readers, str(directory))
        for worker in readers:
            assert worker.stdout.readline() == "ready\n"
        tell(readers, "go")
        listed = [json.loads(worker.stdout.readline()) for worker in readers]
        tell(readers, "save")
        failed = [json.loads(worker.stdout.readline()) for worker in readers]
        won = {name[len("LUMO_"):-len(".csv")] for name in os.listdir(directory)}
        for number, (names, errors) in enumerate(listed):
            if len(names) != KITS or base_names(names) != kits or set(names) != won or errors:
                faults.append((round_number, number, names, errors))
        if any(failed):
            faults.append((round_number, "saves", failed))
        markers = markers_by_file(directory)
        if sorted(markers.values()) != list(range(KITS)):
            faults.append((round_number, "files", sorted(markers.items())))
        for name, marker in markers.items():
            assert base_names([name[len("LUMO_"):-len(".csv")]]) == {"Old%d" % marker}
    assert faults == []
    # What the processes left reads back as stamped kits, renamed no further.
    os.rename(directory, files_dir / "kits")
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(files_dir / "kits"))
    manager = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
    names = manager.getLumoList().RetData
    assert sorted(names) == sorted(name[len("LUMO_"):-len(".csv")] for name in markers)
    assert sorted(markers_by_file(files_dir / "kits")) == sorted(markers)


# Reads the directory named by each line of its input when told "go", as READER does; an editor
# (argument: its number; -1 for a reader only) then renames every other kit it listed by an edit
# to a new stamp of its base name, values as read. Answers with the names listed, the warning and
# error lines of the reading, and the number of edits that failed.
WORKER = LOGGING_CHILD + r"""
editor = int(sys.argv[1])
for line in sys.stdin:
    os.environ["ORVOCORE_FILES_DIR"] = line.strip()
    manager = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
    print("ready", flush=True)
    assert sys.stdin.readline() == "go\n"
    names = manager.getLumoList().RetData
    reading = logged[:]
    failed = 0
    for name in names[editor % 2::2] if editor >= 0 else []:
        record = manager._LumoTable[name]
        ret = manager.setLumoInfo(name, record["SPACING"], record["STEERING_H"],
                                  record["STEERING_V"], record["OFFSET_TX"], record["OFFSET_RX"],
                                  newKitName=name.rpartition("_")[0])
        failed += ret.RetCode is not RetCode.OK
    logged.clear()
    print(json.dumps([names, reading, failed]), flush=True)
"""

WORST_PROCESSES, WORST_EDITORS, WORST_ROUNDS = 16, 4, 50
UNSTAMPED_KITS, STAMPED_KITS = 8, 4


@pytest.mark.parametrize("renameat2", ["no-replace", "refused"])
def test_kit_renames_at_their_worst(tmp_path, kit_rows, kit_text, failing_renameat2, renameat2):
    # 16 processes read one fresh directory at once, stamping its unstamped kits; 4 of them then
    # rename half the kits they listed by edits (two editors per kit), while the others may still
    # be reading. Every reading lists each kit once (an editor may rename it after the reading
    # ended: base names are compared), logs no warning or error, and each kit is in one file.
    env = failing_renameat2(errno.EINVAL) if renameat2 == "refused" else None
    workers = [subprocess.Popen([sys.executable, "-c", WORKER,
                                 str(number if number < WORST_EDITORS else -1)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
               for number in range(WORST_PROCESSES)]
    bases = ["Old%d" % marker for marker in range(UNSTAMPED_KITS)] + [
        "Fix%d" % marker for marker in range(UNSTAMPED_KITS, UNSTAMPED_KITS + STAMPED_KITS)]
    faults, failed_edits = [], 0
    try:
        for round_number in range(WORST_ROUNDS):
            directory = tmp_path / ("round%d" % round_number)
            directory.mkdir()
            for marker, base in enumerate(bases):
                kit = base if base.startswith("Old") else base + "_" + S0
                (directory / ("LUMO_%s.csv" % kit)).write_bytes(
                    kit_text(kit_rows(name=kit, offsets=(marker, 0, 0, 0))).encode())
            tell(workers, str(directory))
            for worker in workers:
                assert worker.stdout.readline() == "ready\n"
            tell(workers, "go")
            for number, worker in enumerate(workers):
                names, reading, failed = json.loads(worker.stdout.readline())
                failed_edits += failed
                listed = sorted(STAMPED_NAME.match(name).group(1) if STAMPED_NAME.match(name)
                                else name for name in names)
                if listed != sorted(bases) or reading:
                    faults.append((round_number, number, names, reading))
            # Every process has finished; nobody has saved.
            markers = markers_by_file(directory)
            if sorted(markers.values()) != list(range(len(bases))) or any(
                    base_names([name[len("LUMO_"):-len(".csv")]]) != {bases[marker]}
                    for name, marker in markers.items()):
                faults.append((round_number, "files", sorted(markers.items())))
    finally:
        for worker in workers:
            worker.kill()
            worker.wait()
    in_files = sum(1 for fault in faults if fault[1] == "files")
    figures = ("%s: %d rounds of %d processes (%d editing), %d kits; %d edits lost a race; "
               "faults: %d readings, %d rounds' files" % (
                   renameat2, WORST_ROUNDS, WORST_PROCESSES, WORST_EDITORS, len(bases),
                   failed_edits, len(faults) - in_files, in_files))
    print(figures)
    assert faults == [], figures


@pytest.mark.parametrize("path", ["reading", "setLumoInfo"])
def test_a_rename_takes_the_next_stamp_when_its_file_appears_meanwhile(
        kit_manager, write_kit, kit_rows, files_dir, monkeypatch, path):
    # Another process makes the stamped file between the check that finds the stamp free and
    # the write: the rename moves on to the next stamp instead of replacing that file.
    # An edit renames a kit it has read (stamped, so the reading leaves it) to "Demo".
    old_kit = "Demo" if path == "reading" else STAMPED
    old = write_kit(old_kit, kit_rows(name=old_kit, kind=1))
    manager = kit_manager()
    if path == "setLumoInfo":
        assert manager.getLumoList().RetData == [STAMPED]
    taken = {}
    real_lexists = os.path.lexists

    def lexists_then_taken(path):
        free = not real_lexists(path)
        name = os.path.basename(path)
        if free and name.startswith("LUMO_Demo_") and not taken:
            taken[name] = b"another process's kit\r\n"
            (files_dir / name).write_bytes(taken[name])
            return False
        return not free

    monkeypatch.setattr(os.path, "lexists", lexists_then_taken)
    if path == "reading":
        assert manager.getLumoList().RetCode is RetCode.OK
    else:
        ret = manager.setLumoInfo(STAMPED, [5.0, 5.0], [-45, 45], [-45, 45], [0] * 4, [0] * 4,
                                  newKitName="Demo")
        assert ret.RetCode is RetCode.OK
    [(other, data)] = taken.items()
    assert (files_dir / other).read_bytes() == data
    [mine] = [name for name in os.listdir(files_dir) if name != other]
    assert mine.startswith("LUMO_Demo_") and mine > other and not old.exists()
    assert list(manager._LumoTable) == [mine[len("LUMO_"):-len(".csv")]]
    if path == "setLumoInfo":
        assert ret.RetData == mine[len("LUMO_"):-len(".csv")]


def test_a_kit_another_process_renamed_first_is_read_under_its_name(
        kit_manager, write_kit, kit_rows, files_dir, monkeypatch, log):
    # Another process moves LUMO_Demo.csv to its own stamp after this one read it and before it
    # moves it (while the free stamp is looked for), and has not rewritten its name row yet: this
    # rename finds the file gone, lists again and reads the kit under the winner's name, quietly.
    old = write_kit("Demo", kit_rows(name="Demo", kind=1))
    winner = files_dir / ("LUMO_Demo_2024030514070987+0800.csv")
    real_lexists = os.path.lexists

    def lexists_after_the_winner(path):
        if old.exists():
            os.rename(old, winner)
        return real_lexists(path)

    monkeypatch.setattr(os.path, "lexists", lexists_after_the_winner)
    manager = kit_manager()
    assert manager.getLumoList().RetData == [winner.stem[len("LUMO_"):]]
    assert os.listdir(files_dir) == [winner.name]
    assert [entry for entry in log() if entry[1] not in ("DEBUG", "INFO")] == []
    assert ("LumoTbl", "DEBUG", "%s was renamed or removed meanwhile" % old) in log()


def test_a_kit_file_saved_over_its_name_before_the_reading_s_rename_is_read_again(
        kit_manager, write_kit, kit_rows, kit_text, files_dir, monkeypatch, log):
    # This reading has read the unstamped LUMO_Demo.csv; while it looks for a free stamp, another
    # process saves a new Demo over that name (a new file renamed over it). The rename moves
    # nothing; the same reading lists again, reads the new file and stamps it, quietly.
    old = write_kit("Demo", kit_rows(name="Demo", kind=1))
    real_lexists = os.path.lexists
    saved = []

    def lexists_after_a_save(path):
        if not saved:
            saved.append(files_dir / "another process's new file")
            saved[0].write_bytes(
                kit_text(kit_rows(name="Demo", kind=1, offsets=(1, 2, 3, 4))).encode())
            os.rename(saved[0], old)
        return real_lexists(path)

    monkeypatch.setattr(os.path, "lexists", lexists_after_a_save)
    manager = kit_manager()
    ret = manager.getLumoList()
    monkeypatch.setattr(os.path, "lexists", real_lexists)
    assert ret.RetCode is RetCode.OK and base_names(ret.RetData) == {"Demo"}
    [name] = ret.RetData
    assert os.listdir(files_dir) == ["LUMO_%s.csv" % name]
    assert manager._LumoTable == {name: {
        "DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0], "STEERING_H": [-45.0, 45.0],
        "STEERING_V": [-45.0, 45.0], "OFFSET_TX": [1, 2, 3, 4], "OFFSET_RX": [1, 2, 3, 4]}}
    text = (files_dir / ("LUMO_%s.csv" % name)).read_bytes().decode()
    assert text.startswith("LUMO_NAME,%s\r\n" % name) and "OFFSET_TX,1,2,3,4\r\n" in text
    assert [entry for entry in log() if entry[1] not in ("DEBUG", "INFO")] == []
    assert ("LumoTbl", "DEBUG", "%s was renamed or removed meanwhile" % old) in log()


def test_a_kit_given_by_two_files_stays_while_one_of_them_is_listed(
        kit_manager, write_kit, kit_rows, files_dir, monkeypatch, log):
    # Two files give the official kit "Twin". After this reading read both, another process
    # deletes the first, and renames a third file away just before this reading opens it: the
    # reading lists again, and "Twin" stays, as the second file still gives it.
    first = write_kit("a", kit_rows(name="Twin", kind=0))
    write_kit("b", kit_rows(name="Twin", kind=0, offsets=(1, 2, 3, 4)))
    third = write_kit("c", kit_rows(name="Z", kind=0))
    real_open = os.open

    def racing_open(file, *args, **kwargs):
        if os.fspath(file) == str(third) and third.exists():
            first.unlink()
            os.rename(third, files_dir / "LUMO_d.csv")
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(os, "open", racing_open)
    manager = kit_manager()
    ret = manager.getLumoList()
    monkeypatch.setattr(os, "open", real_open)
    assert (ret.RetCode, sorted(ret.RetData)) == (RetCode.OK, ["Twin", "Z"])
    assert manager._LumoTable["Twin"]["OFFSET_TX"] == [1, 2, 3, 4]
    assert sorted(os.listdir(files_dir)) == ["LUMO_b.csv", "LUMO_d.csv"]
    assert [entry for entry in log() if entry[1] not in ("DEBUG", "INFO")] == []
    assert ("LumoTbl", "DEBUG", "%s was renamed or removed meanwhile" % third) in log()


def test_a_kit_file_renamed_before_it_is_opened_is_read_under_its_new_name(
        kit_manager, write_kit, kit_rows, files_dir, monkeypatch, log):
    # Another process renames LUMO_Demo.csv after this one listed the directory, just before it
    # opens the file: the directory is listed again and the new file read, without an error. A
    # link to nothing is an error, looked at once and never opened.
    old = write_kit("Demo", kit_rows(name="Demo", kind=1))
    official = write_kit("Z", kit_rows(name="Z", kind=0))
    dangling = files_dir / "LUMO_Link.csv"
    dangling.symlink_to(files_dir / "absent")
    renamed = files_dir / ("LUMO_%s.csv" % STAMPED)
    opened = []
    real_open = os.open

    def racing_open(file, *args, **kwargs):
        opened.append(os.fspath(file))
        if os.fspath(file) == str(old) and old.exists():
            write_kit(STAMPED, kit_rows(name=STAMPED, kind=1))
            old.unlink()
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(os, "open", racing_open)
    manager = kit_manager()
    ret = manager.getLumoList()
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, ["Z", STAMPED])
    assert sorted(opened) == sorted(map(str, [old, official, renamed]))
    assert [(level, message) for _, level, message in log()] == [
        ("DEBUG", "%s was renamed or removed meanwhile" % old), ("ERROR", "exception"),
        ("INFO", "Parsing (Z)%s done" % official),
        ("INFO", "Parsing (%s)%s done" % (STAMPED, renamed)),
        ("DEBUG", "Valid custom Lumo name")]
    assert sorted(os.listdir(files_dir)) == sorted([renamed.name, dangling.name, official.name])


# Another process's edits: each kit (argument pairs: kit, new name) renamed, its values as read.
EDIT_RENAMES = r"""
import sys
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
m.getLumoList()
for kit, new_name in zip(sys.argv[1::2], sys.argv[2::2]):
    record = m._LumoTable[kit]
    ret = m.setLumoInfo(kit, record["SPACING"], record["STEERING_H"], record["STEERING_V"],
                        record["OFFSET_TX"], record["OFFSET_RX"], newKitName=new_name)
    assert ret.RetCode is RetCode.OK, ret.RetMsg
"""


def edit_in_another_process(*kits_and_new_names):
    done = subprocess.run([sys.executable, "-c", EDIT_RENAMES] + list(kits_and_new_names),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_a_reading_that_overlaps_another_process_s_edits_lists_each_kit_once(
        kit_manager, write_kit, kit_rows, files_dir, monkeypatch, log):
    # This reading has read A; just before it opens B, another process edit-renames both. The
    # reading lists the directory again and ends with what that listing holds.
    for marker, kit in enumerate(["A_" + S0, "B_" + S0]):
        write_kit(kit, kit_rows(name=kit, kind=1, offsets=(marker, 0, 0, 0)))
    second = files_dir / ("LUMO_B_%s.csv" % S0)
    real_open = os.open

    def racing_open(file, *args, **kwargs):
        if os.fspath(file) == str(second) and second.exists():
            edit_in_another_process("A_" + S0, "A", "B_" + S0, "B")
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(os, "open", racing_open)
    names = kit_manager().getLumoList().RetData
    monkeypatch.setattr(os, "open", real_open)
    assert not second.exists()
    assert sorted(names) == sorted(name[len("LUMO_"):-len(".csv")]
                                   for name in os.listdir(files_dir))
    assert len(names) == 2 and base_names(names) == {"A", "B"}
    assert [entry for entry in log() if entry[1] not in ("DEBUG", "INFO")] == []


def test_an_edit_that_loses_to_another_process_s_rename_keeps_neither_name(
        kit_manager, write_kit, kit_rows, files_dir, log):
    # Both processes listed the kit; the other renames it first. This one's rename fails, and
    # its table holds neither the old name (no file) nor the new one.
    write_kit(STAMPED, kit_rows(name=STAMPED, kind=1))
    manager = kit_manager()
    assert manager.getLumoList().RetData == [STAMPED]
    edit_in_another_process(STAMPED, "First")
    [first] = os.listdir(files_dir)
    text = (files_dir / first).read_bytes()
    ret = manager.setLumoInfo(STAMPED, [5.0, 5.0], [-45, 45], [-45, 45], [9] * 4, [9] * 4,
                              newKitName="Second")
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.ERROR_BF_LUMO, "exception", None)
    assert list(manager._LumoTable) == []
    assert os.listdir(files_dir) == [first] and (files_dir / first).read_bytes() == text
    assert base_names([first[len("LUMO_"):-len(".csv")]]) == {"First"}
    assert [line for _, level, line in log() if level == "ERROR"] == [
        "exception", "Rename file failed"]


def test_a_rename_to_a_name_given_as_it_is_replaces_its_file(kit_manager, write_kit, kit_rows,
                                                             files_dir):
    # The private rename called with a name of the caller's (no stamp to move on to) is a
    # deletion, then a save, which replaces a file of that name.
    manager = kit_manager()
    record = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0], "STEERING_H": [-45.0, 45.0],
              "STEERING_V": [-45.0, 45.0], "OFFSET_TX": [1, 2, 3, 4], "OFFSET_RX": [0, 0, 0, 0]}
    manager._LumoTable.update(Demo=record, Other=dict(record, OFFSET_TX=[9, 9, 9, 9]))
    for kit in ("Demo", "Other"):
        assert manager.saveLumoFile(kit).RetCode is RetCode.OK
    manager._LumoTable["Other"] = record
    assert manager._LumoTableManager__renameLumo("Demo", "Other").RetCode is RetCode.OK
    assert os.listdir(files_dir) == ["LUMO_Other.csv"] and list(manager._LumoTable) == ["Other"]
    assert b"OFFSET_TX,1,2,3,4\r\n" in (files_dir / "LUMO_Other.csv").read_bytes()


# Where renameat2 cannot refuse to replace, a rename looks at the new name, then renames plainly:
# no hard link (which would show the kit under two names meanwhile), and a stamp already taken
# still moves the kit on to the next one.
NO_NOREPLACE_PROBE = LOGGING_CHILD + r"""
import errno, fcntl, stat, time
appears, locks = sys.argv[1:]
links = []
real_link = os.link
def counted_link(*args, **kwargs):
    links.append(args)
    return real_link(*args, **kwargs)
os.link = counted_link
refused = []
if locks == "none":
    # A file system without locks: a directory's flock fails with ENOLCK.
    real_flock = fcntl.flock
    def flock(fd, operation):
        number = fd if isinstance(fd, int) else fd.fileno()
        if stat.S_ISDIR(os.fstat(number).st_mode):
            refused.append(operation)
            raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))
        return real_flock(fd, operation)
    fcntl.flock = flock
taken = []
real_lexists = os.path.lexists
def lexists_then_taken(path):
    if not real_lexists(path) and os.path.basename(path).startswith("LUMO_Demo_") and not taken:
        if appears == "dangling link":
            os.symlink("absent", path)
        else:
            with open(path, "wb") as f:
                f.write(b"another process's kit\r\n")
        taken.append([os.path.basename(path), os.lstat(path).st_ino])
        return False
    return real_lexists(path)
os.path.lexists = lexists_then_taken
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
m.getLumoList()
print(json.dumps([len(links), taken[0], list(m._LumoTable), logged, len(refused)]))
"""


@pytest.mark.parametrize("refusal, appears, locks", [
    (errno.EINVAL, "file", "held"),           # no flag
    (errno.EPERM, "file", "held"),            # a denied call
    (errno.EINVAL, "dangling link", "held"),  # looked at, never followed
    (errno.EINVAL, "file", "none"),           # a file system without locks: renamed unlocked
])
def test_renames_without_a_no_replace_rename(write_kit, kit_rows, files_dir, failing_renameat2,
                                             refusal, appears, locks):
    write_kit("Demo", kit_rows(name="Demo", kind=1))
    done = subprocess.run([sys.executable, "-c", NO_NOREPLACE_PROBE, appears, locks],
                          capture_output=True, text=True, timeout=60,
                          env=failing_renameat2(refusal))
    assert done.returncode == 0, done.stderr
    links, (other, inode), [mine], logged, refused = json.loads(done.stdout)
    # The reading's snapshot is its listing, made before the file appeared: that is not read.
    assert links == 0 and logged == []
    assert (refused > 0) == (locks == "none")
    # Stamped, on the stamp after the one taken meanwhile, which stays as it appeared.
    assert STAMPED_NAME.match(mine) and STAMPED_NAME.match(mine).group(1) == "Demo"
    assert "LUMO_%s.csv" % mine > other
    assert os.lstat(files_dir / other).st_ino == inode
    if appears == "dangling link":
        assert os.readlink(files_dir / other) == "absent"
    else:
        assert (files_dir / other).read_bytes() == b"another process's kit\r\n"
    assert sorted(os.listdir(files_dir)) == sorted([other, "LUMO_%s.csv" % mine])
    text = (files_dir / ("LUMO_%s.csv" % mine)).read_bytes().decode()
    assert text.startswith("LUMO_NAME,%s\r\nDEV_TYPE,7\r\nTYPE,1\r\n" % mine)


# The same, while another process holds the directory's lock: the reading's rename waits for it.
# Says "waiting" at its first refused attempt at a lock, then "ran" from another thread of the
# process, which runs only while the rename waits; answers with the kits listed.
WAITING_PROBE = r"""
import json, sys, threading
from orvocore.qeldev import QelTableManager as T
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
waiting = threading.Event()
say_when_waiting(then=waiting.set)
def other_thread():
    waiting.wait()
    print("ran", flush=True)
threading.Thread(target=other_thread, daemon=True).start()
print("ready", flush=True)
sys.stdin.readline()
print(json.dumps(m.getLumoList().RetData), flush=True)
"""


@contextlib.contextmanager
def going_under_the_directory_lock(child, directory):
    """Holds the directory's lock, as another rename would, tells `child` "go", and lets go of
    the lock when the block ends."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        child.stdin.write("go\n")
        child.stdin.flush()
        yield
    finally:
        os.close(fd)


def test_renames_without_a_no_replace_rename_take_turns(write_kit, kit_rows, files_dir,
                                                        failing_renameat2, next_line,
                                                        saying_when_waiting):
    # Two such renames must never look at one free name and both take it: each holds the
    # directory's lock from the look to the rename, and waits for it without holding up the
    # process's other threads.
    write_kit("Demo", kit_rows(name="Demo", kind=1))
    child = subprocess.Popen([sys.executable, "-c", saying_when_waiting(WAITING_PROBE)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env=failing_renameat2(errno.EINVAL))
    try:
        assert next_line(child) == "ready\n"
        with going_under_the_directory_lock(child, files_dir):
            said = [next_line(child), next_line(child)]
            renamed_meanwhile = os.listdir(files_dir) != ["LUMO_Demo.csv"]
        [name] = json.loads(next_line(child))
    finally:
        child.kill()
        child.wait()
    assert said == ["waiting\n", "ran\n"] and not renamed_meanwhile
    assert STAMPED_NAME.match(name) and os.listdir(files_dir) == ["LUMO_%s.csv" % name]


# An editor of one kit: lists, answers "ready", and when told renames its kit to "Demo"; answers
# with the result and the first stamped name it found free.
SAME_STAMP_EDITOR = r"""
import json, os, sys
from orvocore.qeldev import QelTableManager as T
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
m.getLumoList()
kit = sys.argv[1]
record = m._LumoTable[kit]
free = []
real_lexists = os.path.lexists
def looked(path):
    found = real_lexists(path)
    if not found:
        free.append(os.path.basename(path))
    return found
print("ready", flush=True)
sys.stdin.readline()
os.path.lexists = looked
ret = m.setLumoInfo(kit, record["SPACING"], record["STEERING_H"], record["STEERING_V"],
                    record["OFFSET_TX"], record["OFFSET_RX"], newKitName="Demo")
print(json.dumps([int(ret.RetCode), ret.RetData, free[:1]]), flush=True)
"""


def test_renames_without_a_no_replace_rename_to_one_free_stamp_keep_both_kits(
        write_kit, kit_rows, files_dir, failing_renameat2, slow_rename, coming_stamps):
    # Two processes rename two copies of one kit to "Demo" at once; every stamp of the next two
    # seconds but the last is taken, so both find that one free, and each move takes 0.3 s.
    # Both copies keep a file.
    copies = ["A_" + S0, "B_" + S0]
    for marker, kit in enumerate(copies):
        write_kit(kit, kit_rows(name=kit, kind=1, offsets=(marker, 0, 0, 0)))
    env = slow_rename(0.3, base=failing_renameat2(errno.EINVAL))
    editors = [subprocess.Popen([sys.executable, "-c", SAME_STAMP_EDITOR, kit],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
               for kit in copies]
    try:
        for editor in editors:
            assert editor.stdout.readline() == "ready\n"
        *taken, free = coming_stamps(200)
        for stamp in taken:
            (files_dir / ("LUMO_Demo_%s.csv" % stamp)).symlink_to("taken")
        tell(editors, "go")
        results = [json.loads(editor.stdout.readline()) for editor in editors]
    finally:
        for editor in editors:
            editor.kill()
            editor.wait()
    assert [looked for _, _, looked in results] == [["LUMO_Demo_%s.csv" % free]] * 2
    assert [code for code, _, _ in results] == [int(RetCode.OK)] * 2
    for stamp in taken:
        (files_dir / ("LUMO_Demo_%s.csv" % stamp)).unlink()
    assert sorted(markers_by_file(files_dir).items()) == sorted(
        ("LUMO_%s.csv" % name, marker) for marker, (_, name, _) in enumerate(results))


# Reads the files directory and answers with the kits listed and the lines logged.
STAMPER = LOGGING_CHILD + r"""
names = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7]).getLumoList().RetData
print(json.dumps([names, logged]), flush=True)
"""

# Answers "ready", and when told reads the files directory and renames its one kit to "New" by an
# edit, saying "waiting" should it wait for a lock. Answers with the kit read.
EDIT_WHEN_TOLD_TO_READ = r"""
import json, sys
from orvocore.qeldev import QelTableManager as T
say_when_waiting()
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
print("ready", flush=True)
sys.stdin.readline()
[kit] = m.getLumoList().RetData
record = m._LumoTable[kit]
m.setLumoInfo(kit, record["SPACING"], record["STEERING_H"], record["STEERING_V"],
              record["OFFSET_TX"], record["OFFSET_RX"], newKitName="New")
print(json.dumps(kit), flush=True)
"""


def test_a_linked_kit_renamed_by_two_processes_without_renameat2_stays_in_one_file(
        write_kit, kit_rows, files_dir, tmp_path, failing_renameat2, rename_gate, next_line,
        saying_when_waiting):
    # Without renameat2, process A stamps "Demo", whose file has a second link (a backup): it
    # moves the file to the stamped name, then puts a file of its own in its place. Process B
    # reads the stamped kit while A's second move is under way (held at its rename) and renames
    # it to "New" by an edit. A's look at the stamped name and its move there are made under
    # the directory's lock, which B's move waits for: one file holds the kit in the end (not A's
    # at the stamped name and B's at "New"), and the backup keeps the old text.
    path = write_kit("Demo", kit_rows(name="Demo", kind=1, offsets=(7, 0, 0, 0)))
    backup = tmp_path / "backup.csv"
    os.link(path, backup)
    old_text = backup.read_bytes()
    refused = failing_renameat2(errno.EINVAL)
    editor = subprocess.Popen([sys.executable, "-c", saying_when_waiting(EDIT_WHEN_TOLD_TO_READ)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=refused)
    gate = rename_gate(files_dir, base=refused)
    stamper = None
    try:
        assert next_line(editor) == "ready\n"
        stamper = gate.start([sys.executable, "-c", STAMPER], stdout=subprocess.PIPE, text=True)
        stamped_path = gate.asked()  # A's move to the stamped name
        assert stamped_path and base_names(
            [os.path.basename(stamped_path)[len("LUMO_"):-len(".csv")]]) == {"Demo"}
        gate.let_go()
        assert gate.asked() == stamped_path  # A's own file, about to take the name: held
        tell([editor], "go")
        # B now waits for a lock that A holds, or has done without waiting.
        said = next_line(editor)
        gate.open()
        stamped, logged = json.loads(next_line(stamper))
        edited = json.loads(next_line(editor) if said == "waiting\n" else said)
    finally:
        for process in filter(None, (editor, stamper)):
            process.kill()
            process.wait()
    assert base_names(stamped) == {"Demo"} and logged == [] and edited == stamped[0]
    assert list(markers_by_file(files_dir).values()) == [7], sorted(os.listdir(files_dir))
    assert backup.read_bytes() == old_text


def test_a_stamped_name_too_long_for_a_file_keeps_the_kit_as_read(kit_manager, write_kit,
                                                                   kit_rows, files_dir):
    name = "K" * 240  # its file name fits in 255 bytes, the stamped one does not
    path = write_kit("x", kit_rows(name=name, kind=1))
    manager = kit_manager()
    assert manager.parse().RetCode is RetCode.OK
    assert list(manager._LumoTable) == [name] and os.listdir(files_dir) == [path.name]


READ_EACH = r"""
for directory in ("read-only", "sticky", "sticky, file writable"):
    os.environ["ORVOCORE_FILES_DIR"] = directory
    m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
    seen[directory] = [outcome(m.getLumoList()), list(m._LumoTable), sorted(os.listdir(directory))]
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="only root makes files of another user")
def test_a_rename_another_user_cannot_complete_keeps_the_kit_as_read(other_user, kit_rows,
                                                                     kit_text):
    # A directory that takes no new file, and sticky ones where the old file is root's (once
    # writable by all, so that a hard link to it could be made): the reader ("nobody") keeps the
    # kit under its old name, the one its file holds, and in its one file.
    text = kit_text(kit_rows(name="Demo", kind=1))
    directories = {"read-only": (0o555, 0o644), "sticky": (0o1777, 0o644),
                   "sticky, file writable": (0o1777, 0o666)}
    for directory, (mode, file_mode) in directories.items():
        (other_user.work / directory).mkdir()
        (other_user.work / directory / "LUMO_Demo.csv").write_bytes(text.encode())
        (other_user.work / directory / "LUMO_Demo.csv").chmod(file_mode)
        (other_user.work / directory).chmod(mode)
    seen = other_user(READ_EACH)
    for directory in directories:
        assert seen[directory] == [[int(RetCode.OK), ""], ["Demo"], ["LUMO_Demo.csv"]]


# Reads the one kit, says so, waits for a line, then edit-renames it to "New", saying "waiting"
# should it wait for a lock, and prints the result's message, the table and the warning and error
# lines.
EDIT_WHEN_TOLD = LOGGING_CHILD + r"""
say_when_waiting()
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
[kit] = m.getLumoList().RetData
print("read", flush=True)
sys.stdin.readline()
record = m._LumoTable[kit]
ret = m.setLumoInfo(kit, record["SPACING"], record["STEERING_H"], record["STEERING_V"],
                    record["OFFSET_TX"], record["OFFSET_RX"], newKitName="New")
print(json.dumps([ret.RetMsg, list(m._LumoTable), logged]), flush=True)
"""


def test_a_rename_waiting_for_the_directory_lock_never_moves_a_file_put_at_the_name_meanwhile(
        write_kit, kit_rows, kit_text, files_dir, failing_renameat2, next_line,
        saying_when_waiting):
    # Without renameat2, an edit's move waits for the directory's lock, held here. Meanwhile
    # another file is saved over the kit's name: once the lock is let go, the edit finds the name
    # no longer its file and fails, moving nothing.
    path = write_kit(STAMPED, kit_rows(name=STAMPED, kind=1, offsets=(1, 0, 0, 0)))
    editor = subprocess.Popen([sys.executable, "-c", saying_when_waiting(EDIT_WHEN_TOLD)],
                              stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True,
                              env=failing_renameat2(errno.EINVAL))
    try:
        assert next_line(editor) == "read\n"
        with going_under_the_directory_lock(editor, files_dir):
            said = next_line(editor)  # the edit waits for the lock now (or did without it)
            saved = files_dir / "saved.tmp"
            saved.write_bytes(kit_text(kit_rows(name=STAMPED, kind=1, offsets=(2, 0, 0, 0)))
                              .encode())
            os.rename(saved, path)
        message, table, logged = json.loads(next_line(editor) if said == "waiting\n" else said)
    finally:
        editor.kill()
        editor.wait()
    assert (message, table) == ("exception", [])
    assert [line.partition(" (")[0] for line in logged] == ["ERROR exception",
                                                           "ERROR Rename file failed"]
    assert "renamed, removed or changed by another process" in logged[0]
    assert markers_by_file(files_dir) == {path.name: 2}


def test_a_kit_rename_never_waits_for_a_listing_under_way(kit_manager, write_kit, kit_rows,
                                                          files_dir, monkeypatch, next_line,
                                                          failing_renameat2, saying_when_waiting):
    # Another process's edit, told to rename the kit while this reading lists the directory, goes
    # on at once (a listing holds no lock), and the reading lists the kit under one of its names.
    # Run without renameat2, where the rename takes the directory's lock: a listing that took that
    # lock too would hold the rename up.
    write_kit("B_" + S0, kit_rows(name="B_" + S0, kind=1))
    editor = subprocess.Popen([sys.executable, "-c", saying_when_waiting(EDIT_WHEN_TOLD)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=failing_renameat2(errno.EINVAL))
    real_glob, said = glob.glob, []

    def listing_while_the_edit_goes(*args, **kwargs):
        if not said:
            editor.stdin.write("go\n")
            editor.stdin.flush()
            said.append(next_line(editor))  # the edit's outcome, or "waiting" should it wait
        return real_glob(*args, **kwargs)

    try:
        assert next_line(editor) == "read\n"
        monkeypatch.setattr(glob, "glob", listing_while_the_edit_goes)
        names = kit_manager().getLumoList().RetData
    finally:
        editor.kill()
        editor.wait()
    assert said != ["waiting\n"]
    message, [renamed], logged = json.loads(said[0])
    assert (message, logged) == ("", []) and renamed.startswith("New_")
    assert names in (["B_" + S0], [renamed])


def test_a_reading_never_waits_for_the_sync_of_an_edit_s_rename(kit_manager, write_kit, kit_rows,
                                                                files_dir, monkeypatch):
    # An edit's rename lets the file's lock go once the file is rewritten, then syncs it. A reading
    # in another process, made while that sync is held here, gets the lock at once: it lists the
    # kit under its new name, read under its lock, and logs nothing.
    write_kit(STAMPED, kit_rows(name=STAMPED, kind=1))
    manager = kit_manager()
    assert manager.getLumoList().RetData == [STAMPED]
    real_fsync, readings = os.fsync, []

    def sync_held_for_a_reading(fd):
        if stat.S_ISREG(os.fstat(fd).st_mode) and not readings:
            readings.append(subprocess.run([sys.executable, "-c", STAMPER], capture_output=True,
                                           text=True, timeout=60))
        return real_fsync(fd)

    monkeypatch.setattr(os, "fsync", sync_held_for_a_reading)
    ret = manager.setLumoInfo(STAMPED, [5.0, 5.0], [-45, 45], [-45, 45], [9] * 4, [9] * 4,
                              newKitName="New")
    assert (ret.RetCode, ret.RetMsg) == (RetCode.OK, "")
    [reading] = readings
    assert reading.returncode == 0, reading.stderr
    names, logged = json.loads(reading.stdout)
    assert ret.RetData.startswith("New_") and names == [ret.RetData] and logged == []


def test_a_kit_file_that_another_program_renames_while_listed_is_not_missed(
        kit_manager, write_kit, kit_rows, files_dir, monkeypatch, log):
    # Entries come in the file system's order, so a listing made while a file is renamed (by any
    # program: a plain rename here) can miss it under both names. A listing is whole only once two
    # listings in a row agree, so the file is found under its new name.
    write_kit("A_" + S0, kit_rows(name="A_" + S0, kind=1))
    old = write_kit("B_" + S0, kit_rows(name="B_" + S0, kind=1))
    moved = files_dir / ("LUMO_B_%s.csv" % S1)
    real_glob = glob.glob
    listings = []

    def listing_that_misses_it(*args, **kwargs):
        found = real_glob(*args, **kwargs)
        listings.append(found)
        if len(listings) == 1:
            os.rename(old, moved)
            found = [path for path in found if path != str(old)]
        return found

    monkeypatch.setattr(glob, "glob", listing_that_misses_it)
    names = kit_manager().getLumoList().RetData
    assert sorted(names) == ["A_" + S0, "B_" + S1] and len(listings) > 2
    assert [entry for entry in log() if entry[1] not in ("DEBUG", "INFO")] == []


@pytest.mark.parametrize("back", ["before it is looked at", "by the next listing"])
def test_a_name_gone_when_opened_and_given_back_is_read_again(
        kit_manager, write_kit, kit_rows, files_dir, monkeypatch, log, back):
    # Another process's renames take the kit's file away just before this reading opens it, then
    # give it the same name back (an edit to a stamp that was free again within one hundredth):
    # at once, before the reading looks at the name again, which then leads to the file; or by
    # its next listing, after the reading found it moved on, quietly. Either way it is read.
    path = write_kit("B_" + S0, kit_rows(name="B_" + S0, kind=1))
    away = files_dir / ("LUMO_B_%s.csv" % S1)
    real_open, real_glob = os.open, glob.glob
    moves = []

    def open_while_it_is_away(file, *args, **kwargs):
        if os.fspath(file) != str(path) or moves:
            return real_open(file, *args, **kwargs)
        moves.append(os.rename(path, away))
        try:
            return real_open(file, *args, **kwargs)
        finally:
            if back == "before it is looked at":
                os.rename(away, path)

    def listing(*args, **kwargs):
        if away.exists():
            os.rename(away, path)
        return real_glob(*args, **kwargs)

    monkeypatch.setattr(os, "open", open_while_it_is_away)
    monkeypatch.setattr(glob, "glob", listing)
    assert kit_manager().getLumoList().RetData == ["B_" + S0]
    moved_on = ("LumoTbl", "DEBUG", "%s was renamed or removed meanwhile" % path) in log()
    assert moved_on == (back == "by the next listing")
    assert [entry for entry in log() if entry[1] not in ("DEBUG", "INFO")] == []
