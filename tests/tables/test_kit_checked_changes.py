"""Each change of a kit file (a reading's stamping rename, an edit's rename, the private rename, a
deletion) is one checked step against other processes and users: it changes the file only while
the kit's name still leads to the very file this manager read or last wrote, holding the text it
knows, and holds that file's lock from its check to its rewrite. A kit that has moved on
(renamed, removed, saved again, written over, its name now a link) is left exactly as it is."""
import inspect
import json
import os
import stat
import subprocess
import sys
import time

import pytest

from orvocore.QelPublic import RetCode

S0 = "2024030514070987+0800"
S1 = "2025010100000000+0000"
KIT = "Demo_" + S0  # stamped: a reading leaves it as it is
MOVED_ON = "renamed, removed or changed by another process"


def entries(directory, *others):
    """What a change could alter, of every entry of `directory` and of the files `others`:
    {path: (a link's target or a file's bytes, inode, mode, owner, links)}."""
    paths = [os.path.join(directory, name) for name in sorted(os.listdir(directory))]
    found = {}
    for path in paths + [str(other) for other in others]:
        status = os.lstat(path)
        if stat.S_ISLNK(status.st_mode):
            content = os.readlink(path)
        else:
            with open(path, "rb") as f:
                content = f.read()
        found[path] = (content, status.st_ino, status.st_mode, status.st_uid, status.st_nlink)
    return found


def rows_of(path):
    """{key: the rest of its row} of a kit file."""
    with open(path, newline="") as f:
        return dict(line.split(",", 1) for line in f.read().split("\r\n") if line)


def kit_files(directory):
    return sorted(name for name in os.listdir(directory) if name.startswith("LUMO_"))


def made_at_inode_number(inode, directory, make):
    """Calls make(), which makes a file in `directory`, so that the file most likely gets the
    inode number `inode`, freed just before: where the file system hands out its lowest free
    number (as ext4 does), placeholder files take the lower ones first, and go after. Returns
    what make() returns."""
    placeholders = []
    try:
        for number in range(5000):
            path = os.path.join(directory, ".placeholder%d" % number)
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            given = os.stat(path).st_ino
            if given == inode:
                os.unlink(path)  # free again, and the lowest free
                break
            placeholders.append(path)
            if given > inode:
                break  # not handed out lowest first
        return make()
    finally:
        for path in placeholders:
            os.unlink(path)


def said_moved_on(caplog):
    """Whether the change failed for a kit that moved on: the logged traceback's error."""
    errors = [record.exc_info[1] for record in caplog.records
              if record.getMessage() == "exception" and record.exc_info]
    return [(type(error), error.strerror) for error in errors] == [(FileNotFoundError, MOVED_ON)]


# --- One manager's change of a kit that another process changed after the reading ------------

VALUES = dict(spacing=[5.0, 5.0], steeringH=[-45.0, 45.0], steeringV=[-45.0, 45.0])


def change(manager, how, kit=KIT):
    """This manager's change of `kit`: an edit renaming it to a stamped "New", the private rename
    to "New" (the record under the new name first, as the private call wants it), or its
    deletion. The new values' TX offsets are 7, 7, 7, 7."""
    if how == "edit":
        return manager.setLumoInfo(kit, offsetTx=[7] * 4, offsetRx=[0] * 4, newKitName="New",
                                   **VALUES)
    if how == "private rename":
        manager._LumoTable["New"] = dict(manager._LumoTable[kit], OFFSET_TX=[7] * 4)
        return manager._LumoTableManager__renameLumo(kit, "New")
    return manager.deleteLumoInfo(kit)


HOWS = ["edit", "private rename", "deletion"]


@pytest.fixture
def read_kit(kit_manager, write_kit, kit_rows, tmp_path):
    """read_kit(before=None) writes KIT (TX offsets 0, 5, 15, 10), calls before(its path,
    tmp_path) and returns a manager that has read it."""
    def make(before=None):
        path = write_kit(KIT, kit_rows(name=KIT, kind=1))
        if before:
            before(path, tmp_path)
        manager = kit_manager()
        assert manager.getLumoList().RetData == [KIT]
        return manager
    return make


@pytest.mark.parametrize("how", HOWS)
def test_a_change_of_a_kit_whose_file_is_as_read_goes_through(read_kit, files_dir, how):
    manager = read_kit()
    ret = change(manager, how)
    assert ret.RetCode is RetCode.OK, ret.RetMsg
    if how == "deletion":
        assert os.listdir(files_dir) == [] and list(manager._LumoTable) == []
        return
    [name] = manager._LumoTable
    assert name == "New" if how == "private rename" else name.startswith("New_")
    assert os.listdir(files_dir) == ["LUMO_%s.csv" % name]
    rows = rows_of(files_dir / ("LUMO_%s.csv" % name))
    assert (rows["LUMO_NAME"], rows["OFFSET_TX"]) == (name, "7,7,7,7")


# Each way: before(path, tmp_path) runs before this manager reads the kit, after(path, tmp_path,
# kit_manager) after; after returns the files outside the files directory that it made or
# changed, to be left as they are.
def deleted_and_saved_again(offsets):
    """Another manager's reading, deletion of KIT, and save of a new KIT with TX offsets
    `offsets`, most likely in a file of the deleted one's inode number."""
    def after(path, tmp_path, kit_manager):
        text, inode = path.read_bytes(), path.stat().st_ino
        other = kit_manager()
        assert other.getLumoList().RetData == [KIT]
        assert other.deleteLumoInfo(KIT).RetCode is RetCode.OK
        assert other.setLumoInfo(KIT, offsetTx=list(offsets), offsetRx=[0, 5, 15, 10],
                                 **VALUES).RetCode is RetCode.OK
        saved = made_at_inode_number(inode, path.parent, lambda: other.saveLumoFile(KIT))
        assert saved.RetCode is RetCode.OK
        # The same values give the same text: only the file itself tells it apart.
        assert (path.read_bytes() == text) == (offsets == (0, 5, 15, 10))
        return []
    return None, after


def link_for_an_in_place_save(path, tmp_path):
    os.link(path, tmp_path / "backup.csv")  # a second name: a save writes the file in place


def saved_over_in_place(path, tmp_path, kit_manager):
    inode = path.stat().st_ino
    other = kit_manager()
    assert other.getLumoList().RetData == [KIT]
    assert other.setLumoInfo(KIT, offsetTx=[9] * 4, offsetRx=[0] * 4,
                             **VALUES).RetCode is RetCode.OK
    assert other.saveLumoFile(KIT).RetCode is RetCode.OK
    assert path.stat().st_ino == inode and rows_of(path)["OFFSET_TX"] == "9,9,9,9"
    return [tmp_path / "backup.csv"]


def written_over(path, tmp_path, kit_manager):
    text = path.read_bytes().replace(b"OFFSET_TX,0,5,15,10", b"OFFSET_TX,9,9,9,9")
    with open(path, "r+b") as f:
        f.write(text)
        f.truncate()
    return []


def linked_to_a_copy(path, tmp_path, kit_manager):
    # The copy is made after the removal, most likely with the removed file's inode number.
    text, inode = path.read_bytes(), path.stat().st_ino
    path.unlink()
    copy = tmp_path / "copy.csv"
    made_at_inode_number(inode, tmp_path, lambda: copy.write_bytes(text))
    path.symlink_to(copy)
    return [copy]


def linked_to_the_file_moved_away(path, tmp_path, kit_manager):
    moved = tmp_path / "moved.csv"
    os.rename(path, moved)
    path.symlink_to(moved)
    return [moved]


WAYS = {
    "deleted and saved again": deleted_and_saved_again((9, 9, 9, 9)),
    "deleted and saved again, the same values": deleted_and_saved_again((0, 5, 15, 10)),
    "saved over in place": (link_for_an_in_place_save, saved_over_in_place),
    "written over by a plain write": (None, written_over),
    "its name now a link to a copy": (None, linked_to_a_copy),
    "its name now a link to the file moved away": (None, linked_to_the_file_moved_away),
}


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("way", list(WAYS))
def test_a_change_of_a_kit_that_moved_on_since_the_reading_changes_nothing(
        read_kit, kit_manager, files_dir, tmp_path, caplog, how, way):
    # This manager read the kit; then another process changed its file (here another manager,
    # or plain file calls: the same on disk). This manager's change fails, and every file stays
    # as the other left it: nothing written, moved, removed or made. The table holds neither
    # name.
    before, after = WAYS[way]
    manager = read_kit(before)
    path = files_dir / ("LUMO_%s.csv" % KIT)
    others = after(path, tmp_path, kit_manager)
    left = entries(files_dir, *others)
    ret = change(manager, how)
    assert entries(files_dir, *others) == left
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    assert list(manager._LumoTable) == []
    assert said_moved_on(caplog)


# --- Another user swaps the kit's name for a link to another file ---------------------------

# "nobody" removes root's kit file, says "removed", and puts a link of the kind sys.argv[3]
# ("hard link" or "symbolic link") at its name (sys.argv[4]) to: its own kit file (text
# sys.argv[5]) made after the removal, most likely of the removed file's inode number, or, once
# told "made", root's file "root-only".
SWAP_FOR_A_LINK = inspect.getsource(made_at_inode_number) + r"""
target, link, kit, text = sys.argv[2:6]
inode = os.stat(os.path.join("kits", kit)).st_ino
os.remove(os.path.join("kits", kit))
print("removed", flush=True)
if target == "another kit's file":
    target = os.path.join("kits", "LUMO_Other_2025010100000000+0000.csv")
    def make():
        with open(target, "x", newline="") as f:
            f.write(text)
    made_at_inode_number(inode, "kits", make)
else:
    assert sys.stdin.readline() == "made\n"
    target = os.path.join("kits", "root-only")
if link == "hard link":
    os.link(target, os.path.join("kits", kit))
else:
    os.symlink(os.path.basename(target), os.path.join("kits", kit))
print("linked", flush=True)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="only root makes files of another user")
@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("target, link", [
    ("another kit's file", "hard link"),
    ("another kit's file", "symbolic link"),
    ("a root-only file", "symbolic link"),  # protected hard links keep others from linking it
])
def test_a_kit_name_another_user_linked_to_another_file_changes_nothing(
        other_user, kit_manager, kit_rows, kit_text, monkeypatch, next_line, caplog, how, target,
        link):
    # Root's kit file in a directory every user may write. After root's reading, "nobody"
    # removes it and links the kit's name to another file, made after the removal (most likely
    # of the removed file's inode number): nobody's own kit, or a file only root may read or
    # write. Root's change then fails, and the files keep their bytes, mode and owner.
    kits = other_user.work / "kits"
    kits.mkdir()
    kits.chmod(0o777)
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(kits))
    path = kits / ("LUMO_%s.csv" % KIT)
    path.write_bytes(kit_text(kit_rows(name=KIT, kind=1)).encode())
    inode = path.stat().st_ino
    manager = kit_manager()
    assert manager.getLumoList().RetData == [KIT]
    other_kit = kit_text(kit_rows(name="Other_" + S1, kind=1, offsets=(9, 9, 9, 9)))
    child = other_user.start(SWAP_FOR_A_LINK, target, link, path.name, other_kit)
    assert next_line(child) == "removed\n"
    if target == "a root-only file":
        def make_root_only():
            fd = os.open(kits / "root-only", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, b"root's own file\n")
            os.close(fd)

        made_at_inode_number(inode, kits, make_root_only)
        child.stdin.write("made\n")
        child.stdin.flush()
    assert next_line(child) == "linked\n"
    other_user.finish(child)
    assert os.path.islink(path) == (link == "symbolic link")
    left = entries(kits)
    ret = change(manager, how)
    assert entries(kits) == left
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    assert list(manager._LumoTable) == []
    assert said_moved_on(caplog)


# "nobody" holds the lock of root's kit file (sys.argv[2], in "kits") and says "locked". Told
# "swap", it moves that file out of "kits" (it keeps its one link, its birth and its text), puts a
# file of its own with the same text at its name, lets the lock go and says "swapped".
MOVE_AWAY_UNDER_THE_LOCK = r"""
kit = os.path.join("kits", sys.argv[2])
with open(kit, "rb") as held:
    fcntl.flock(held, fcntl.LOCK_EX)
    print("locked", flush=True)
    assert sys.stdin.readline() == "swap\n"
    text = held.read()
    os.rename(kit, "moved.csv")
    with open(kit, "xb") as other:
        other.write(text)
print("swapped", flush=True)
"""


@pytest.mark.parametrize("how", HOWS)
def test_a_kit_file_moved_away_while_the_change_waits_for_its_lock_changes_nothing(
        other_user, kit_manager, kit_rows, kit_text, monkeypatch, next_line, on_lock_refused,
        caplog, how):
    # Root's change waits for the lock that "nobody" holds; meanwhile "nobody" moves the kit's
    # file away and puts its own file at the kit's name. The file root then locks is the very
    # file it read, text and all, but no longer at the kit's name: the change fails, and
    # nobody's file stays.
    kits = other_user.work / "kits"
    kits.mkdir()
    kits.chmod(0o777)
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(kits))
    path = kits / ("LUMO_%s.csv" % KIT)
    text = kit_text(kit_rows(name=KIT, kind=1)).encode()
    path.write_bytes(text)
    inode = path.stat().st_ino
    manager = kit_manager()
    assert manager.getLumoList().RetData == [KIT]
    child = other_user.start(MOVE_AWAY_UNDER_THE_LOCK, path.name)
    assert next_line(child) == "locked\n"
    swapped = []

    def swap():
        child.stdin.write("swap\n")
        child.stdin.flush()
        swapped.append(next_line(child))

    on_lock_refused(swap)
    ret = change(manager, how)
    other_user.finish(child)
    assert swapped == ["swapped\n"]
    moved = other_user.work / "moved.csv"
    assert (moved.stat().st_ino, moved.read_bytes()) == (inode, text)
    assert os.listdir(kits) == [path.name]
    assert path.stat().st_ino != inode and path.read_bytes() == text
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    assert list(manager._LumoTable) == []
    assert said_moved_on(caplog)


# "nobody" takes the lock of root's kit file (sys.argv[2], in "kits"), shared or exclusive as
# sys.argv[3] says, and says "locked"; told "hold on", it keeps the lock 4 s more, then lets go.
HOLD_THE_LOCK_4_S = r"""
import time
with open(os.path.join("kits", sys.argv[2]), "rb") as held:
    fcntl.flock(held, fcntl.LOCK_SH if sys.argv[3] == "shared" else fcntl.LOCK_EX)
    print("locked", flush=True)
    assert sys.stdin.readline() == "hold on\n"
    time.sleep(4)
"""


@pytest.mark.parametrize("lock", ["shared", "exclusive"])
def test_an_edit_goes_through_once_a_lock_held_4_s_is_let_go(
        other_user, kit_manager, kit_rows, kit_text, monkeypatch, next_line, on_lock_refused,
        lock):
    # "nobody" holds the kit file's lock for 4 s from the edit's first refused attempt at it,
    # then lets go: within its 5 s the edit gets the lock and renames the kit.
    kits = other_user.work / "kits"
    kits.mkdir()
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(kits))
    path = kits / ("LUMO_%s.csv" % KIT)
    path.write_bytes(kit_text(kit_rows(name=KIT, kind=1)).encode())
    manager = kit_manager()
    assert manager.getLumoList().RetData == [KIT]
    child = other_user.start(HOLD_THE_LOCK_4_S, path.name, lock)
    assert next_line(child) == "locked\n"
    on_lock_refused(lambda: say(child, "hold on"))
    started = time.monotonic()
    ret = change(manager, "edit")
    took = time.monotonic() - started
    other_user.finish(child)
    assert ret.RetCode is RetCode.OK, ret.RetMsg
    assert 4 <= took < 6.5
    [name] = manager._LumoTable
    assert name.startswith("New_") and kit_files(kits) == ["LUMO_%s.csv" % name]
    rows = rows_of(kits / ("LUMO_%s.csv" % name))
    assert (rows["LUMO_NAME"], rows["OFFSET_TX"]) == (name, "7,7,7,7")


# --- A kit saved through a link ---------------------------------------------------------------

@pytest.mark.parametrize("how", HOWS)
def test_a_kit_saved_through_a_link_is_changed_as_that_link(kits, linked_kit, files_dir, saved_kit,
                                                           how):
    # The save writes the link's target in place and keeps the link as the kit's file: a change
    # moves or removes the link and writes its target.
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert saved_kit(linked_kit.read_bytes())
    ret = change(kits, how, "Demo")
    assert ret.RetCode is RetCode.OK, ret.RetMsg
    if how == "deletion":
        assert os.listdir(files_dir) == [] and list(kits._LumoTable) == []
        assert saved_kit(linked_kit.read_bytes())
        return
    [name] = kits._LumoTable
    assert name == "New" if how == "private rename" else name.startswith("New_")
    assert os.listdir(files_dir) == ["LUMO_%s.csv" % name]
    assert os.readlink(files_dir / ("LUMO_%s.csv" % name)) == str(linked_kit)
    rows = rows_of(linked_kit)
    assert (rows["LUMO_NAME"], rows["OFFSET_TX"]) == (name, "7,7,7,7")


# --- Processes changing one kit at once ------------------------------------------------------

# The start of every child: `logged` collects each warning and error line, with the error of a
# logged traceback.
CHILD = r"""
import fcntl, json, logging, os, stat, sys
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
def manager():
    return T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
"""

# Reads the files directory, stamping its unstamped kit; its rename says "moved" and waits for a
# line at its first host call on the kit's file after the directory is synced (the move is made
# by then, the rewrite not begun). Answers with the kits listed and the lines logged.
HELD_STAMPER = CHILD + r"""
moved, held = [], []
real_fsync, real_fstat = os.fsync, os.fstat
def kind(fd):
    return stat.S_IFMT(real_fstat(fd).st_mode)
def fsync(fd):
    if kind(fd) == stat.S_IFDIR:
        moved.append(fd)
    return real_fsync(fd)
def held_after_the_move(real):
    def call(fd, *args, **kwargs):
        if moved and not held and isinstance(fd, int) and kind(fd) == stat.S_IFREG:
            held.append(fd)
            print("moved", flush=True)
            sys.stdin.readline()
        return real(fd, *args, **kwargs)
    return call
os.fsync = fsync
os.fstat, os.lseek = held_after_the_move(real_fstat), held_after_the_move(os.lseek)
fcntl.flock = held_after_the_move(fcntl.flock)
names = manager().getLumoList().RetData
print(json.dumps([names, logged]), flush=True)
"""

# An editor (sys.argv[1]: its TX offset marker): reads the files directory first ("read
# first") or once told, answers "ready" and waits for a line; then edit-renames the first kit
# listed to "New", its TX offsets all the marker. With "holds", the edit says "holding" and
# waits for a line just before its move: after the free stamp was looked for, at the new
# file's name. Answers with the kits listed, the result, the table and the lines logged.
EDITOR = CHILD + r"""
marker, read_first, holds = int(sys.argv[1]), sys.argv[2] == "read first", sys.argv[3] == "holds"
m = manager()
if read_first:
    names = m.getLumoList().RetData
print("ready", flush=True)
sys.stdin.readline()
say_when_waiting()
if not read_first:
    names = m.getLumoList().RetData
looked, held = [], []
real_lexists, real_join = os.path.lexists, os.path.join
def lexists(path):
    if os.path.basename(path).startswith("LUMO_New_"):
        looked.append(path)
    return real_lexists(path)
def join(*parts):
    path = real_join(*parts)
    if looked and not held and os.path.basename(path).startswith("LUMO_New_"):
        held.append(path)
        print("holding", flush=True)
        sys.stdin.readline()
    return path
if holds:
    os.path.lexists, os.path.join = lexists, join
record = m._LumoTable[names[0]]
ret = m.setLumoInfo(names[0], record["SPACING"], record["STEERING_H"], record["STEERING_V"],
                    [marker] * 4, [marker] * 4, newKitName="New")
print(json.dumps([names, int(ret.RetCode), ret.RetMsg, ret.RetData, list(m._LumoTable),
                  logged]), flush=True)
"""


def start(script, *args):
    return subprocess.Popen([sys.executable, "-c", script] + [str(arg) for arg in args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def say(process, line):
    process.stdin.write(line + "\n")
    process.stdin.flush()


def answer(process, next_line, said=None):
    """The JSON answer of `process` (after `said`, the line it said last, if any), past the
    "waiting" that may come before it."""
    line = said or next_line(process)
    while line == "waiting\n":
        line = next_line(process)
    return json.loads(line)


def test_an_edit_told_ok_while_a_reading_stamps_the_kit_is_never_lost(
        write_kit, kit_rows, files_dir, children, next_line, saying_when_waiting):
    # A reading stamps the unstamped kit "Old": it moves the file, then rewrites its name row.
    # Between the two, another process lists the kits and edits that kit. The edit either waits
    # and then fails with nothing written, or is told OK; what it was told OK for is what the
    # files directory holds in the end, never overwritten by the reading's rewrite.
    write_kit("Old", kit_rows(name="Old", kind=1, offsets=(1, 1, 1, 1)))
    editor = start(saying_when_waiting(EDITOR), 5, "read when told", "goes on")
    children.append(editor)
    assert next_line(editor) == "ready\n"
    stamper = start(HELD_STAMPER)
    children.append(stamper)
    assert next_line(stamper) == "moved\n"
    say(editor, "go")
    said = next_line(editor)  # "waiting" for the stamper's lock, or the edit's answer
    say(stamper, "go on")
    names, code, message, edited, table, logged = answer(editor, next_line, said)
    stamped, stamper_logged = answer(stamper, next_line)
    [kit] = stamped
    assert kit.startswith("Old_") and stamper_logged == []
    assert names == [kit]
    if code == int(RetCode.OK):
        assert edited.startswith("New_") and table == [edited] and logged == []
        left, marker = edited, "5,5,5,5"
    else:
        assert (message, table) == ("exception", [])
        assert any(MOVED_ON in line for line in logged), logged
        left, marker = kit, "1,1,1,1"
    assert kit_files(files_dir) == ["LUMO_%s.csv" % left]
    rows = rows_of(files_dir / ("LUMO_%s.csv" % left))
    assert (rows["LUMO_NAME"], rows["OFFSET_TX"]) == (left, marker)


@pytest.mark.parametrize("when", ["one edit while the other holds the kit", "both at once"])
def test_two_processes_editing_one_kit_leave_one_edit(write_kit, kit_rows, files_dir, children,
                                                      next_line, saying_when_waiting, when):
    # Both processes read the kit, then both edit-rename it: exactly one is told OK; the other
    # fails with nothing written and keeps neither name; one file holds the winner's values.
    write_kit(KIT, kit_rows(name=KIT, kind=1))
    holds = when != "both at once"
    first = start(saying_when_waiting(EDITOR), 1, "read first", "holds" if holds else "goes on")
    second = start(saying_when_waiting(EDITOR), 2, "read first", "goes on")
    children.extend([first, second])
    for editor in (first, second):
        assert next_line(editor) == "ready\n"
    say(first, "go")
    if holds:
        assert next_line(first) == "holding\n"  # its kit's lock taken, just before its move
    say(second, "go")
    if holds:
        said = next_line(second)  # "waiting" for the first's lock, or its answer
        say(first, "go on")
        answers = [answer(first, next_line), answer(second, next_line, said)]
    else:
        answers = [answer(editor, next_line) for editor in (first, second)]
    assert [names for names, *_ in answers] == [[KIT], [KIT]]
    codes = [code for _, code, *_ in answers]
    assert sorted(codes) == sorted([int(RetCode.OK), int(RetCode.ERROR_BF_LUMO)])
    winner = codes.index(int(RetCode.OK))
    _, _, _, won, table, logged = answers[winner]
    _, _, message, _, lost_table, lost_logged = answers[1 - winner]
    assert won.startswith("New_") and table == [won] and logged == []
    assert (message, lost_table) == ("exception", [])
    assert lost_logged == ["ERROR exception (FileNotFoundError: [Errno 2] %s: '%s')"
                           % (MOVED_ON, files_dir / ("LUMO_%s.csv" % KIT)),
                           "ERROR Rename file failed"]
    assert kit_files(files_dir) == ["LUMO_%s.csv" % won]
    rows = rows_of(files_dir / ("LUMO_%s.csv" % won))
    assert (rows["LUMO_NAME"], rows["OFFSET_TX"]) == (won, ",".join([str(winner + 1)] * 4))
