"""A save that replaces a kit's file beside another process's change of it that holds the file's
exclusive lock and is stalled (its host stopped, swapped out, in a debugger) after its checks: a
deletion, an edit's rename, a reading's stamping rename, an in-place save. The save never goes
past a lock it did not get: it fails within its budget with nothing written, rather than be told
OK for a file that the stalled change then removes or moves away. Also beside another user who
keeps putting a locked file of their own at the kit's name."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from orvocore.QelPublic import RetCode

STAMPED = "Demo_2024030514070987+0800"  # a reading leaves it as it is
LOCKED = "locked by another process, still after 5 s"


def kit_record(offsets):
    return {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0], "STEERING_H": [-45.0, 45.0],
            "STEERING_V": [-45.0, 45.0], "OFFSET_TX": list(offsets), "OFFSET_RX": [0, 5, 15, 10]}


def entries(directory):
    """{name: (bytes, inode)} of every entry of `directory`."""
    found = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            found[name] = (f.read(), os.fstat(f.fileno()).st_ino)
    return found


def kits_on_disk(directory):
    """{kit file name: (its name row, its TX offsets)} of the kit files in `directory`."""
    found = {}
    for name in sorted(os.listdir(directory)):
        if name.startswith("LUMO_"):
            with open(os.path.join(directory, name), newline="") as f:
                rows = dict(line.split(",", 1) for line in f.read().split("\r\n") if line)
            found[name] = (rows["LUMO_NAME"], rows["OFFSET_TX"])
    return found


def logged_errors(caplog):
    """(type, message, file) of the error of each logged traceback."""
    return [(type(r.exc_info[1]), r.exc_info[1].strerror, r.exc_info[1].filename)
            for r in caplog.records if r.exc_info]


# The change sys.argv[1] of the one kit in the files directory: its deletion, an edit renaming it
# to a stamped "New" (TX offsets 7, 7, 7, 7), the reading that stamps it, or a save of "Demo" (TX
# offsets 2, 2, 2, 2), in place as its file has two links. Once it holds the kit file's exclusive
# lock (its checks passed by the step's own call), it stops itself at that call (the removal, the
# new name's path made just before the move, the cut) with SIGSTOP, saying first where. Let go, it
# answers with its result.
STALLED_CHANGE = r"""
import signal
step = sys.argv[1]
module, call = {"deletion": (os, "remove"), "edit": (os.path, "join"),
                "stamping": (os.path, "join"), "in-place save": (os, "ftruncate")}[step]
real_flock, real_call, locked, stopped = fcntl.flock, getattr(module, call), [], []
def flock(fd, operation):
    real_flock(fd, operation)
    if operation & fcntl.LOCK_EX:
        locked.append(fd)
def stopping(*args):
    if locked and not stopped:
        stopped.append(args)
        print(json.dumps([call, [str(arg) for arg in args]]), flush=True)
        os.kill(os.getpid(), signal.SIGSTOP)
    return real_call(*args)
fcntl.flock = flock
setattr(module, call, stopping)
if step == "in-place save":
    ret = kits([2] * 4).saveLumoFile("Demo")
else:
    m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
    ret = m.getLumoList()
    [kit] = ret.RetData
    if step == "deletion":
        ret = m.deleteLumoInfo(kit)
    elif step == "edit":
        ret = m.setLumoInfo(kit, [5.0, 5.0], [-45.0, 45.0], [-45.0, 45.0], [7] * 4,
                            [0, 5, 15, 10], newKitName="New")
print(json.dumps([int(ret.RetCode), ret.RetMsg, ret.RetData]), flush=True)
"""

# Per change: its kit (the file's TX offsets 1, 1, 1, 1), the call it stops at and the start of the
# file name given to it (None: not a name), and, from the kit name in that file name, the data it
# is told OK with and the kit files it leaves ({file: (name row, TX offsets)}) once let go.
CHANGES = {
    "deletion": (STAMPED, "remove", "LUMO_%s.csv" % STAMPED, lambda name: None,
                 lambda name: {}),
    "edit": (STAMPED, "join", "LUMO_New_", lambda name: name,
             lambda name: {"LUMO_%s.csv" % name: (name, "7,7,7,7")}),
    "stamping": ("Old", "join", "LUMO_Old_", lambda name: [name],
                 lambda name: {"LUMO_%s.csv" % name: (name, "1,1,1,1")}),
    "in-place save": ("Demo", "ftruncate", None, lambda name: None,
                      lambda name: {"LUMO_Demo.csv": ("Demo", "2,2,2,2")}),
}


@pytest.mark.parametrize("step", list(CHANGES))
def test_a_save_beside_a_change_stalled_under_the_lock_is_never_lost(
        files_dir, tmp_path, write_kit, kit_rows, kit_manager, kit_child, next_line, children,
        caplog, step):
    # Another process's change has checked the kit's file under its exclusive lock and is
    # stopped at its next step. A save of the kit here meanwhile (a replacing one: for the
    # in-place save, the file's second link goes while it is stopped) cannot get the lock within
    # its 5 s. The change is let go only once the save has returned. The save has failed (its
    # failure record, the lock in the log, the file as it was) or what it was told OK for is at
    # the kit's name; the change, told OK, leaves what it did.
    kit, stop_call, stop_name, told, left = CHANGES[step]
    path = write_kit(kit, kit_rows(name=kit, kind=1, offsets=(1, 1, 1, 1)))
    if step == "in-place save":
        os.link(path, tmp_path / "backup.csv")
    changer = subprocess.Popen([sys.executable, "-c", kit_child.script(STALLED_CHANGE), step],
                               stdout=subprocess.PIPE, text=True)
    children.append(changer)
    call, args = json.loads(next_line(changer))
    assert os.WIFSTOPPED(os.waitpid(changer.pid, os.WUNTRACED)[1])
    assert call == stop_call
    name = None
    if stop_name is not None:
        assert os.path.basename(args[-1]).startswith(stop_name), args
        name = os.path.basename(args[-1])[len("LUMO_"):-len(".csv")]
    if step == "in-place save":
        os.unlink(tmp_path / "backup.csv")  # one link left: a save replaces the file
    before = entries(files_dir)

    saver = kit_manager()
    saver._LumoTable[kit] = kit_record([9] * 4)
    saved = saver.saveLumoFile(kit)
    after_save = entries(files_dir)
    os.kill(changer.pid, signal.SIGCONT)
    code, message, data = json.loads(next_line(changer))
    assert changer.wait(timeout=60) == 0

    on_disk = kits_on_disk(files_dir)
    if saved.RetCode is RetCode.OK:
        assert on_disk.get(path.name) == (kit, "9,9,9,9"), "the save told OK was lost"
    else:
        assert (saved.RetCode, saved.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
        assert logged_errors(caplog) == [(BlockingIOError, LOCKED, str(path))]
        assert after_save == before
    if code == int(RetCode.OK):
        assert data == told(name)
        assert on_disk == left(name), "what the change was told OK for is not what it left"
    else:
        # It may fail only for a save that went through first: nothing else came between.
        assert saved.RetCode is RetCode.OK, (code, message)


# "nobody" puts a file of its own (mode 0666, one link, its text "nobody's file <n>") at the kit's
# name sys.argv[2] in "kits", holding its exclusive lock, and says "placed <n>". On each line
# "swap" (the saver seen waiting for that file's lock) it puts the next one there, 4 s after the
# last at the earliest, then lets the one before go: a saver waiting for it gets its lock and
# finds the name changed.
SWAPS_LOCKED_FILES = r"""
import time
kit = os.path.join("kits", sys.argv[2])
held, placed = [], 0
def place():
    temp = os.path.join("kits", ".mine")
    fd = os.open(temp, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
    os.fchmod(fd, 0o666)
    os.write(fd, b"nobody's file %d\n" % placed)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.rename(temp, kit)
    held.append(fd)
    if len(held) > 1:
        os.close(held.pop(0))
    print("placed %d" % placed, flush=True)
    return time.monotonic()
since = place()
for line in sys.stdin:
    time.sleep(max(0.0, since + 4 - time.monotonic()))
    placed += 1
    since = place()
seen["placed"] = placed + 1
"""

# Saves "Demo" (TX offsets 9, 9, 9, 9) and answers with its result, the seconds it took and the
# errors of the logged tracebacks; says "waiting" at the first refused lock of each file it meets.
SAVER_SAYING_EACH_WAIT = r"""
import logging, time
logged = []
class Kept(logging.Handler):
    def emit(self, record):
        if record.exc_info:
            error = record.exc_info[1]
            logged.append([type(error).__name__, error.strerror, error.filename])
logging.getLogger().addHandler(Kept(logging.ERROR))
real_flock, met = fcntl.flock, set()
def flock(fd, operation):
    try:
        return real_flock(fd, operation)
    except BlockingIOError:
        inode = os.fstat(fd).st_ino
        if inode not in met:
            met.add(inode)
            print("waiting", flush=True)
        raise
fcntl.flock = flock
m = kits([9] * 4)
start = time.monotonic()
ret = m.saveLumoFile("Demo")
print(json.dumps([int(ret.RetCode), ret.RetMsg, time.monotonic() - start, logged]), flush=True)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="only root makes files of another user")
def test_a_save_beside_another_user_swapping_locked_files_at_the_name_gives_up_in_its_budget(
        other_user, kit_child, next_line, children):
    # "nobody", who may write the files directory, keeps a file of their own at the kit's name,
    # locked, and puts a new one there every 4 s, each once the saver is seen waiting for the one
    # before, letting that one go: the saver gets its lock only to find the name changed. A name
    # that keeps changing does not give the save a new 5 s each time: it fails within its one
    # budget with nothing written. The bound is on the save giving up, with room for a slow
    # machine; a save still at it after a minute has failed (one that went past the locks would
    # be told OK).
    kits = other_user.work / "kits"
    kits.mkdir()
    kits.chmod(0o777)
    path = kits / "LUMO_Demo.csv"
    attacker = other_user.start(SWAPS_LOCKED_FILES, path.name)
    assert next_line(attacker) == "placed 0\n"
    saver = subprocess.Popen([sys.executable, "-c", kit_child.script(SAVER_SAYING_EACH_WAIT)],
                             stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, ORVOCORE_FILES_DIR=str(kits)))
    children.append(saver)
    deadline, waits = time.monotonic() + 60, 0
    while True:
        try:
            line = next_line(saver, max(1, deadline - time.monotonic()))
        except pytest.fail.Exception:
            pytest.fail("the save had not given up after 60 s")
        if line != "waiting\n":
            break
        waits += 1
        attacker.stdin.write("swap\n")
        attacker.stdin.flush()
    code, message, seconds, logged = json.loads(line)
    placed = other_user.finish(attacker)["placed"]
    assert (code, message) == (int(RetCode.ERROR_BF_LUMO), "exception")
    assert seconds < 15
    assert logged == [["BlockingIOError", LOCKED, str(path)]]
    assert waits >= 1
    assert os.listdir(kits) == [path.name]
    assert path.read_bytes() == b"nobody's file %d\n" % (placed - 1)
    assert path.stat().st_uid != 0
