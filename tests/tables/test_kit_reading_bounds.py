"""A kit reading beside what others hold or put at a kit's name: another user's locks and leases
cost it a bounded few seconds in all, a terminal is never opened (let alone taken as the
controlling one), a FIFO that a save wrote into is not the kit's file, and readings beside steady
renames list each kit once or say that they may be short."""
import json
import os
import re
import select
import stat
import subprocess
import sys
import threading
import time

import pytest

from orvocore.QelPublic import RetCode

S0 = "2024030514070987+0800"
RECORD = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0], "STEERING_H": [-45.0, 45.0],
          "STEERING_V": [-45.0, 45.0], "OFFSET_TX": [0, 5, 15, 10], "OFFSET_RX": [0, 5, 15, 10]}
STAMPED_NAME = re.compile(r"^(.+)_\d{16}[+-]\d{4}$")
NOBODY = 65534
SHORT = "The kits of %s may be short: it kept changing through 10 listings"

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="only root acts as another user")

# A child that starts as root, enters the directory given as its first argument and drops to
# "nobody": from then on it reaches the files there by relative names only.
AS_NOBODY = r"""
import fcntl, os, signal, sys
os.chdir(sys.argv[1])
os.setgroups([])
os.setgid(%d)
os.setuid(%d)
""" % (NOBODY, NOBODY)


def timed_reading(kit_manager):
    """A new manager, the result of its reading and the seconds the reading took."""
    manager = kit_manager()
    started = time.monotonic()
    ret = manager.getLumoList()
    return manager, ret, time.monotonic() - started


def ended(process):
    """Lets `process` end (its input closed), killing it should it not within 30 s."""
    try:
        process.stdin.close()
        process.wait(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def kits_of(count, write_kit, kit_rows):
    """`count` stamped custom kits K0.. (TX and RX offsets start with their number): their paths
    and the table a reading of all of them holds."""
    paths, table = [], {}
    for number in range(count):
        name = "K%d_%s" % (number, S0)
        paths.append(write_kit(name, kit_rows(name=name, kind=1, offsets=(number, 0, 0, 0))))
        table[name] = dict(RECORD, OFFSET_TX=[number, 0, 0, 0], OFFSET_RX=[number, 0, 0, 0])
    return paths, table


def base_name(kit):
    """The unstamped name of a stamped kit name; any other name as it is."""
    stamped = STAMPED_NAME.match(kit)
    return stamped.group(1) if stamped else kit


def counting_pauses(monkeypatch):
    """The seconds of each host time.sleep from now on (each still sleeps): the lock and lease
    waits pause through it."""
    pauses, real = [], time.sleep
    monkeypatch.setattr(time, "sleep", lambda seconds: (pauses.append(seconds), real(seconds))[1])
    return pauses


def reading_beside(holder, kit_manager, monkeypatch):
    """A new manager's reading while `holder` (of held_by_nobody) holds its locks, then the holder
    ended: the manager, the reading's result and the pauses of the reading's waits."""
    pauses = counting_pauses(monkeypatch)
    try:
        manager = kit_manager()
        ret = manager.getLumoList()
        paused = list(pauses)  # not the waits for the holder's end
    finally:
        ended(holder)
    assert holder.returncode == 0
    return manager, ret, paused


def complaints(log):
    """The warning and error lines logged, leveled."""
    return [(level, line) for _, level, line in log() if level not in ("DEBUG", "INFO")]


# --- Another user's locks and leases ------------------------------------------------------------

# Takes the lock (sys.argv[2]: "LOCK_SH" or "LOCK_EX") of each file named after it, which it may
# read but not write, and says "held"; then the same for the file each line of its input names.
# Keeps every lock until its input ends.
HOLD_LOCKS = AS_NOBODY + r"""
held = []
def hold(name):
    try:
        os.close(os.open(name, os.O_WRONLY))
        sys.exit("%s is writable by nobody" % name)
    except PermissionError:
        pass
    held.append(os.open(name, os.O_RDONLY))
    fcntl.flock(held[-1], getattr(fcntl, sys.argv[2]) | fcntl.LOCK_NB)
for name in sys.argv[3:]:
    hold(name)
print("held", flush=True)
for line in sys.stdin:
    hold(line.rstrip("\n"))
    print("held", flush=True)
"""


def held_by_nobody(paths, operation, next_line):
    """A child process, "nobody", holding the lock `operation` of each of `paths` (files of one
    directory, which it may read, not write) until it is ended."""
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCKS, str(paths[0].parent), operation] +
                              [path.name for path in paths],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert next_line(holder) == "held\n"
    return holder


def held_too(holder, path, next_line):
    """Has `holder` (of held_by_nobody) lock `path`, a file of the same directory, too."""
    holder.stdin.write(path.name + "\n")
    holder.stdin.flush()
    assert next_line(holder) == "held\n"


@needs_root
@pytest.mark.parametrize("kits, held", [(6, 3), (12, 12)])
def test_kit_files_another_user_keeps_locked_cost_a_reading_a_few_seconds_in_all(
        kit_manager, write_kit, kit_rows, files_dir, log, kits, held, next_line):
    # Any user who may read a kit file can hold its lock for ever. The reading waits 3 s for such
    # locks in all, not per file (it used to wait 5 s for each and drop the kit), then reads each
    # held file around its lock, saying so, and lists every kit as it is.
    files_dir.chmod(0o755)  # root's, searchable by all, writable by root only
    paths, table = kits_of(kits, write_kit, kit_rows)
    locked = paths[::kits // held]
    holder = held_by_nobody(locked, "LOCK_EX", next_line)
    try:
        manager, ret, took = timed_reading(kit_manager)
    finally:
        ended(holder)
    assert holder.returncode == 0
    assert (ret.RetCode, sorted(ret.RetData)) == (RetCode.OK, sorted(table))
    assert manager._LumoTable == table
    assert complaints(log) == [
        ("WARNING", "Read %s without its lock, held by another process" % path)
        for path in sorted(map(str, locked))]  # in the listing's order
    assert took < 4.5


# Takes a lease (sys.argv[3]: "F_RDLCK" or "F_WRLCK") of its own file named by sys.argv[2] and
# says "held". With sys.argv[4] "let go", it gives the lease up when its break comes (SIGIO) and
# says "let go"; otherwise the break is kept blocked, so the holder never learns of it and holds
# the lease until the kernel breaks it.
HOLD_LEASE = AS_NOBODY + r"""
fd = os.open(sys.argv[2], os.O_RDONLY)
if sys.argv[4] == "let go":
    def let_go(signum, frame):
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        print("let go", flush=True)
    signal.signal(signal.SIGIO, let_go)
else:
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGIO])
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, getattr(fcntl, sys.argv[3]))
except OSError as e:
    print("refused: %s" % e.strerror, flush=True)
    sys.exit()
print("held", flush=True)
sys.stdin.read()
"""


def lease_held_by_nobody(path, kind, holder_does, next_line):
    """A child process, "nobody", holding the lease `kind` of the file `path` (made nobody's
    here), as HOLD_LEASE does; the test is skipped where the file system refuses the lease."""
    os.chown(path, NOBODY, NOBODY)
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LEASE, str(path.parent), path.name,
                               kind, holder_does],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    said = next_line(holder)
    if said.startswith("refused"):
        ended(holder)
        pytest.skip("this file system refuses the lease: %s" % said.strip())
    assert said == "held\n"
    return holder


def leases_disabled():
    try:
        with open("/proc/sys/fs/leases-enable") as f:
            return f.read().strip() == "0"
    except OSError:
        return False  # the holder's own attempt tells


@needs_root
def test_another_process_s_shared_locks_never_hold_a_reading_up(
        kit_manager, write_kit, kit_rows, files_dir, log, monkeypatch, next_line):
    # A reading locks each kit file shared, so readings never wait for one another: beside a
    # process that holds shared locks of every kit file for ever, a reading does not pause once
    # and has nothing to say.
    files_dir.chmod(0o755)
    paths, table = kits_of(3, write_kit, kit_rows)
    holder = held_by_nobody(paths, "LOCK_SH", next_line)
    manager, ret, paused = reading_beside(holder, kit_manager, monkeypatch)
    assert (ret.RetCode, sorted(ret.RetData)) == (RetCode.OK, sorted(table))
    assert paused == []
    assert manager._LumoTable == table
    assert complaints(log) == []


@needs_root
@pytest.mark.parametrize("replacements", [pytest.param(1, id="once"),
                                          pytest.param(10, id="10 times in a row"),
                                          pytest.param(None, id="at every wait")])
def test_a_kit_file_replaced_while_a_reading_waits_for_its_lock_is_left_at_once(
        kit_manager, write_kit, kit_rows, kit_text, files_dir, log, monkeypatch, on_lock_refused,
        next_line, replacements):
    # Another user holds the kit file's lock for ever, and a save replaces the file (a new one
    # renamed over its name) while the reading waits for that lock. The file the reading opened
    # has no name left: the reading stops waiting at once and opens the name anew. Each new file
    # is held too, until the last replacement: a file without a name is never taken, and the
    # reading ends with the latest text or says that the kits may be short.
    files_dir.chmod(0o755)
    [path], _ = kits_of(1, write_kit, kit_rows)
    kit, new = "K0_" + S0, files_dir / ".saved.tmp"
    holder = held_by_nobody([path], "LOCK_EX", next_line)
    saves = []

    def save():
        saves.append(len(saves) + 1)
        new.write_bytes(kit_text(kit_rows(name=kit, kind=1, offsets=(saves[-1], 0, 0, 0))).encode())
        again = replacements is None or len(saves) < replacements
        if again:
            held_too(holder, new, next_line)
        os.replace(str(new), str(path))
        if again:
            on_lock_refused(save)  # the next wait, for the new file's lock

    on_lock_refused(save)
    manager, ret, paused = reading_beside(holder, kit_manager, monkeypatch)
    assert paused == []
    if replacements is None:
        assert manager._LumoTable == {}
        assert complaints(log) == [("WARNING", SHORT % files_dir),
                                   ("ERROR", "No available Lumo table here")]
        return
    assert len(saves) == replacements
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, [kit])
    latest = [replacements, 0, 0, 0]
    assert manager._LumoTable == {kit: dict(RECORD, OFFSET_TX=latest, OFFSET_RX=latest)}
    assert complaints(log) == []


@needs_root
@pytest.mark.skipif(leases_disabled(), reason="leases are disabled here (fs.leases-enable is 0)")
def test_a_kit_file_under_another_user_s_write_lease_is_skipped_within_the_bound(
        kit_manager, write_kit, kit_rows, files_dir, log, next_line):
    # Whoever owns a kit file can take a write lease of it: every open for reading then waits for
    # the holder, and one who ignores the break is broken only after the kernel's lease-break
    # time (45 s by default), which the reading used to wait. It now skips the file within its
    # bound and lists the other kits.
    files_dir.chmod(0o755)
    paths, table = kits_of(3, write_kit, kit_rows)
    leased = paths[1]
    del table["K1_" + S0]
    holder = lease_held_by_nobody(leased, "F_WRLCK", "hold", next_line)
    try:
        manager, ret, took = timed_reading(kit_manager)
    finally:
        ended(holder)
    assert (ret.RetCode, sorted(ret.RetData)) == (RetCode.OK, sorted(table))
    assert manager._LumoTable == table
    assert complaints(log) == [
        ("WARNING", "Skip %s: held under a lease by another process" % leased)]
    assert took < 4.5


@needs_root
@pytest.mark.parametrize("operation", ["LOCK_SH", "LOCK_EX"])
def test_a_reader_s_shared_lock_delays_no_save_and_an_exclusive_one_fails_it(
        kit_manager, write_kit, kit_rows, files_dir, next_line, on_lock_refused, caplog, operation):
    # A user who may only read root's kit file holds its lock for ever. A replacing save needs
    # the lock shared: beside a shared lock it never waits. An exclusive lock may be a change of
    # this package that stalled and will still act on the name, so the save fails after its 5 s,
    # the file as it was.
    files_dir.chmod(0o755)
    [path], table = kits_of(1, write_kit, kit_rows)
    before = path.read_bytes()
    holder = held_by_nobody([path], operation, next_line)
    refused = []
    try:
        manager = kit_manager()
        [kit] = manager.getLumoList().RetData
        manager._LumoTable[kit]["OFFSET_TX"] = [4, 3, 2, 1]
        on_lock_refused(lambda: refused.append(True))
        started = time.monotonic()
        saved = manager.saveLumoFile(kit)
        took = time.monotonic() - started
    finally:
        ended(holder)
    again = kit_manager()
    assert again.getLumoList().RetData == [kit]
    if operation == "LOCK_SH":
        assert (saved.RetCode, saved.RetMsg, refused) == (RetCode.OK, "", [])
        assert again._LumoTable[kit]["OFFSET_TX"] == [4, 3, 2, 1]
    else:
        assert (saved.RetCode, saved.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
        assert refused and 5 <= took < 8
        assert path.read_bytes() == before and os.listdir(files_dir) == [path.name]
        [logged] = [record.exc_info[1] for record in caplog.records if record.exc_info]
        assert isinstance(logged, BlockingIOError)
        assert "locked by another process, still after 5 s" in str(logged)


@needs_root
def test_a_reading_s_rename_waits_for_a_reader_s_lock_out_of_the_reading_s_budget(
        kit_manager, write_kit, kit_rows, files_dir, log, next_line):
    # The stamping rename of an unstamped kit needs the exclusive lock of its file, which a
    # reader-only user holds shared: the rename waits what is left of the reading's 3 s, then
    # fails, and the kit is listed under the name it has.
    files_dir.chmod(0o755)
    path = write_kit("Demo", kit_rows(name="Demo", kind=1))
    holder = held_by_nobody([path], "LOCK_SH", next_line)
    try:
        manager, ret, took = timed_reading(kit_manager)
    finally:
        ended(holder)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, ["Demo"])
    assert [line for _, level, line in log() if level == "ERROR"] == [
        "exception", "Rename file failed"]
    assert os.listdir(files_dir) == [path.name]
    assert 2.5 < took < 4.5


@needs_root
@pytest.mark.skipif(leases_disabled(), reason="leases are disabled here (fs.leases-enable is 0)")
@pytest.mark.parametrize("holder_does", ["let go", "hold"])
def test_a_read_lease_on_an_unstamped_kit_costs_its_rename_no_more_than_the_budget(
        kit_manager, write_kit, kit_rows, files_dir, log, next_line, holder_does):
    # Reading a file leaves a read lease alone; renaming the kit opens its file for writing,
    # which breaks the lease. The rename waits for the holder within the reading's budget: one who
    # lets go at the break lets the rename go on; one who ignores it would be broken only after
    # the kernel's lease-break time, so the rename gives up, and the kit keeps its name.
    files_dir.chmod(0o755)
    path = write_kit("Demo", kit_rows(name="Demo", kind=1))
    holder = lease_held_by_nobody(path, "F_RDLCK", holder_does, next_line)
    try:
        manager, ret, took = timed_reading(kit_manager)
        if holder_does == "let go":
            assert next_line(holder) == "let go\n"
    finally:
        ended(holder)
    [kit] = ret.RetData
    errors = [line for _, level, line in log() if level == "ERROR"]
    if holder_does == "let go":
        assert base_name(kit) == "Demo" and kit != "Demo" and errors == []
        assert os.listdir(files_dir) == ["LUMO_%s.csv" % kit]
    else:
        assert kit == "Demo" and errors == ["exception", "Rename file failed"]
        assert os.listdir(files_dir) == [path.name]
        assert took > 2.5
    assert took < 4.5


# Reads the kits (ORVOCORE_FILES_DIR) and answers with the table and the warning and error lines,
# each with the error of a logged traceback.
READ_KITS = r"""
import json, logging
from orvocore.qeldev import QelTableManager as T
logged = []
class Kept(logging.Handler):
    def emit(self, record):
        line = "%s %s" % (record.levelname, record.getMessage())
        if record.exc_info:
            line += " (%s)" % record.exc_info[1]
        logged.append(line)
logging.getLogger().addHandler(Kept(logging.WARNING))
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
m.getLumoList()
print(json.dumps([m._LumoTable, logged]), flush=True)
"""


@needs_root
def test_a_file_read_around_its_lock_is_taken_only_when_two_reads_agree(
        kit_manager, write_kit, kit_rows, files_dir, changing_reads, next_line):
    # Another user holds the kit file's lock past the reading's bound, and the file reads
    # differently each time (its size and times the same): no text is taken that two reads in a
    # row do not agree on, so the kit is dropped rather than read with values never written.
    files_dir.chmod(0o755)
    [path], _ = kits_of(1, write_kit, kit_rows)
    holder = held_by_nobody([path], "LOCK_EX", next_line)
    try:
        done = subprocess.run([sys.executable, "-c", READ_KITS], capture_output=True, text=True,
                              timeout=60, env=changing_reads("OFFSET_TX,0"))
    finally:
        ended(holder)
    assert done.returncode == 0, done.stderr
    table, logged = json.loads(done.stdout)
    assert table == {}
    assert logged == [
        "WARNING Read %s without its lock, held by another process" % path,
        "ERROR exception ([Errno 11] changing all the while it was read: '%s')" % path,
        "ERROR No available Lumo table here"]


# Saves the kit sys.argv[1] in place (its name being a link) and says "cut" just before the file is
# cut to its new length; cuts once its input ends.
SAVE_HELD_BEFORE_ITS_CUT = r"""
import os, sys
from orvocore.qeldev import QelTableManager as T
real_cut = os.ftruncate
def held_cut(fd, length):
    print("cut", flush=True)
    sys.stdin.read()
    return real_cut(fd, length)
os.ftruncate = held_cut
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
m._LumoTable[sys.argv[1]] = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0],
                             "STEERING_H": [-45.0, 45.0], "STEERING_V": [-45.0, 45.0],
                             "OFFSET_TX": [1, 2, 3, 4], "OFFSET_RX": [1, 2, 3, 4]}
assert m.saveLumoFile(sys.argv[1]).RetCode.name == "OK"
"""


def test_a_save_held_before_its_cut_reads_as_its_new_text(
        kit_manager, kit_rows, kit_text, files_dir, tmp_path, log, next_line):
    # An in-place save (the kit's name is a link) that stops after its write, before its cut,
    # keeps the file's lock past the reading's bound, so the reading reads the file around the
    # lock. What it reads is the new text, never the new text followed by the rest of the old.
    kit, target = "Demo_" + S0, tmp_path / "kit.csv"
    target.write_bytes(kit_text(kit_rows(name=kit, kind=1, offsets=(1111,) * 4)).encode())
    name = files_dir / ("LUMO_%s.csv" % kit)
    name.symlink_to(target)
    saver = subprocess.Popen([sys.executable, "-c", SAVE_HELD_BEFORE_ITS_CUT, kit],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert next_line(saver) == "cut\n"
        manager, ret, took = timed_reading(kit_manager)
    finally:
        ended(saver)
    assert saver.returncode == 0
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, [kit])
    assert manager._LumoTable == {kit: dict(RECORD, OFFSET_TX=[1, 2, 3, 4],
                                            OFFSET_RX=[1, 2, 3, 4])}
    assert complaints(log) == [
        ("WARNING", "Read %s without its lock, held by another process" % name)]
    assert target.read_bytes() == kit_text(kit_rows(name=kit, kind=1,
                                                    offsets=(1, 2, 3, 4))).encode()


def test_a_reading_never_waits_for_the_directory_s_lock(
        other_user, held_directory_lock, kit_manager, kit_rows, kit_text, log, monkeypatch):
    # Readings take no lock of the directory, so neither another reading nor any user who holds
    # the directory's lock makes one wait.
    kits = other_user.work / "kits"
    kits.mkdir()
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(kits))
    (kits / ("LUMO_Demo_%s.csv" % S0)).write_bytes(
        kit_text(kit_rows(name="Demo_" + S0, kind=1)).encode())
    held_directory_lock(kits)
    manager, ret, took = timed_reading(kit_manager)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, ["Demo_" + S0])
    assert complaints(log) == []
    assert took < 2.5  # it used to wait 3 s for the lock


# --- A terminal at a kit's name -----------------------------------------------------------------

# A process without a controlling terminal (a session of its own, as a daemon's) reads the kits;
# answers with its controlling terminal before and after (field 7 of /proc/self/stat, the device
# number, 0 for none), the kits listed and the warning and error lines; then waits for its input
# to end, so that the test can look at the terminal while the session lives.
READ_WITHOUT_A_TERMINAL = r"""
import json, logging, os, sys
os.setsid()

def terminal():
    with open("/proc/self/stat") as f:
        return int(f.read().rpartition(")")[2].split()[4])

before = terminal()
# A name put at "next" beside the kit "LUMO_tty.csv" takes its place just before it is opened,
# after the reading looked at it.
swap = os.path.join(os.environ["ORVOCORE_FILES_DIR"], "next")
real_open = os.open
def opening(path, *args, **kwargs):
    if os.path.basename(os.fspath(path)) == "LUMO_tty.csv" and os.path.lexists(swap):
        os.replace(swap, path)
    return real_open(path, *args, **kwargs)
os.open = opening
from orvocore.qeldev import QelTableManager as T
logged = []
class Kept(logging.Handler):
    def emit(self, record):
        logged.append("%s %s" % (record.levelname, record.getMessage()))
logging.getLogger().addHandler(Kept(logging.WARNING))
names = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7]).getLumoList().RetData
print(json.dumps([before, terminal(), names, logged]), flush=True)
sys.stdin.read()
"""


def _node(path, slave, tmp_path):
    os.mknod(str(path), stat.S_IFCHR | 0o600, os.fstat(slave).st_rdev)


def _link_to_node(path, slave, tmp_path):
    _node(tmp_path / "terminal", slave, tmp_path)
    path.symlink_to(tmp_path / "terminal")


def _link_to_terminal(path, slave, tmp_path):
    # The pty's own name, the one that opens as the terminal (a copy of its node made elsewhere
    # fails to open: the pty is found through its own file system).
    path.symlink_to(os.ttyname(slave))


def _link_to_terminal_once_looked_at(path, slave, tmp_path):
    # A regular file when looked at, a link to the pty when opened: the open itself must not
    # take the terminal.
    path.write_text("LUMO_NAME,tty\n")
    _link_to_terminal(path.parent / "next", slave, tmp_path)


TERMINALS = {"device node": (_node, True), "link to a device node": (_link_to_node, True),
             "link to the terminal": (_link_to_terminal, False),
             "link to the terminal once looked at": (_link_to_terminal_once_looked_at, False)}


@pytest.mark.parametrize("kind", list(TERMINALS))
def test_a_terminal_at_a_kit_s_name_is_skipped_and_never_becomes_the_controlling_one(
        write_kit, kit_rows, files_dir, tmp_path, kind, next_line):
    # Anyone who may write the files directory can put a terminal there. A session leader
    # without a controlling terminal that opened it plainly would take it as its own (and get
    # the terminal's signals): the reading looks first and opens regular files only. The checks
    # touch no terminal but the test's own pty: the child's /proc/self/stat, and the foreground
    # process group of the pty (0 while it is no session's controlling terminal).
    make, as_root = TERMINALS[kind]
    if as_root and os.geteuid() != 0:
        pytest.skip("only root makes device nodes")
    try:
        master, slave = os.openpty()
    except OSError as e:
        pytest.skip("no pty here: %s" % e)
    reader = None
    try:
        path = files_dir / "LUMO_tty.csv"
        make(path, slave, tmp_path)
        write_kit("b", kit_rows(name="B", kind=0))
        reader = subprocess.Popen([sys.executable, "-c", READ_WITHOUT_A_TERMINAL],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        before, after, names, logged = json.loads(next_line(reader))
        foreground = os.tcgetpgrp(master)
    finally:
        if reader is not None:
            ended(reader)
        os.close(slave)
        os.close(master)
    assert reader.returncode == 0
    assert (before, after, foreground) == (0, 0, 0)
    assert names == ["B"] and not os.path.lexists(str(files_dir / "next"))
    assert logged == ["ERROR Skip %s due to unknown file" % path]


# --- A FIFO at a kit's name ---------------------------------------------------------------------

def drain(fd, received, seconds=30):
    """Reads the FIFO `fd` (opened without blocking) into `received` until its writer closes it.
    `seconds` is a safety net only."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            received.append(None)  # no end came
            return
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            continue
        if not chunk:
            return
        received.append(chunk)


def test_a_kit_saved_into_a_fifo_has_no_file_and_its_rename_leaves_the_fifo(
        kit_manager, files_dir, kit_rows, kit_text, log):
    # A save into a FIFO at the kit's name writes the text into it as into any stream, but the
    # FIFO holds no kit: the kit has no file. An edit that renames it then has nothing to move:
    # the kit is renamed in memory only, the FIFO stays at its name as a FIFO, and the result is
    # "exception", as deleting a kit without a file is.
    kit = "Demo_" + S0
    fifo = files_dir / ("LUMO_%s.csv" % kit)
    os.mkfifo(str(fifo))
    end = os.open(str(fifo), os.O_RDONLY | os.O_NONBLOCK)  # a reader, there before the save
    received = []
    reader = threading.Thread(target=drain, args=(end, received), daemon=True)
    reader.start()
    try:
        manager = kit_manager()
        manager._LumoTable[kit] = dict(RECORD)
        saved = manager.saveLumoFile(kit)
    finally:
        reader.join(60)
        os.close(end)
    assert not reader.is_alive() and None not in received
    assert (saved.RetCode, saved.RetMsg) == (RetCode.OK, "")
    assert b"".join(received) == kit_text(kit_rows(name=kit)).encode()

    ret = manager.setLumoInfo(kit, [5.0, 5.0], [-45, 45], [-45, 45], [1, 2, 3, 4],
                              [0, 5, 15, 10], newKitName="Demo")
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.ERROR_BF_LUMO, "exception", None)
    [renamed] = manager._LumoTable
    assert base_name(renamed) == "Demo" and renamed != kit
    assert manager._LumoTable[renamed] == dict(RECORD, OFFSET_TX=[1, 2, 3, 4])
    assert os.listdir(files_dir) == [fifo.name] and stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert [line for _, level, line in log() if level == "ERROR"] == [
        "exception", "Rename file failed"]
    # Deleting the renamed kit, which has no file either, is the same "exception" (the kit is
    # taken out of the table first, as a deletion does).
    deleted = manager.deleteLumoInfo(renamed)
    assert (deleted.RetCode, deleted.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    assert manager._LumoTable == {}
    assert os.listdir(files_dir) == [fifo.name] and stat.S_ISFIFO(os.lstat(fifo).st_mode)


# --- Readings beside steady renames -------------------------------------------------------------

# Renames without pause, from "go" until the file named by its third argument appears: each
# round lists the kits, then edit-renames the next of its own kits (those whose number, divided
# by the second argument, leaves the first) to a new stamp of its base name, values as read.
# Answers with the renames made and those that failed.
RENAMER = r"""
import json, os, sys
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T
mine, among, stop = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
print("ready", flush=True)
assert sys.stdin.readline() == "go\n"
done = failed = turn = 0
while not os.path.exists(stop):
    names = m.getLumoList(force_refresh=True).RetData
    own = [name for name in names if int(name[1:].partition("_")[0]) % among == mine]
    if not own:
        continue
    kit = own[turn % len(own)]
    turn += 1
    record = m._LumoTable[kit]
    ret = m.setLumoInfo(kit, record["SPACING"], record["STEERING_H"], record["STEERING_V"],
                        record["OFFSET_TX"], record["OFFSET_RX"],
                        newKitName=kit.rpartition("_")[0])
    done += ret.RetCode is RetCode.OK
    failed += ret.RetCode is not RetCode.OK
print(json.dumps([done, failed]), flush=True)
"""

# Other tables beside the kits make a listing take several reads of the directory, between which
# a rename can move a kit from the part not yet read to the part read already.
RENAMERS, STEADY_KITS, READINGS, OTHER_FILES = 4, 24, 50, 2000


def test_readings_beside_steady_renames_list_each_kit_once_or_say_they_may_be_short(
        kit_manager, write_kit, kit_rows, files_dir, tmp_path, log, next_line):
    # Four processes rename kits without pause while this one reads the directory 50 times. A
    # reading may stop short while the kits keep moving, but never in silence: it lists each kit
    # exactly once, or warns. Nothing is lost or doubled on disk.
    kits_of(STEADY_KITS, write_kit, kit_rows)
    for number in range(OTHER_FILES):
        (files_dir / ("Beam_Configuration_S%04d_28GHz.json" % number)).write_bytes(b"")
    bases = sorted("K%d" % number for number in range(STEADY_KITS))
    stop = tmp_path / "stop"
    renamers = [subprocess.Popen([sys.executable, "-c", RENAMER, str(number),
                                  str(RENAMERS), str(stop)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for number in range(RENAMERS)]
    faults, warned = [], 0
    try:
        for renamer in renamers:
            assert next_line(renamer) == "ready\n"
        for renamer in renamers:
            renamer.stdin.write("go\n")
            renamer.stdin.flush()
        manager = kit_manager()
        for reading in range(READINGS):
            seen = len(log())
            names = manager.getLumoList(force_refresh=True).RetData
            said = complaints(lambda: log()[seen:])
            short = ("WARNING", SHORT % files_dir) in said
            warned += short
            others = [line for line in said if line != ("WARNING", SHORT % files_dir)]
            if (sorted(map(base_name, names)) != bases and not short) or others:
                faults.append((reading, names, said))
        stop.write_text("")
        results = [json.loads(next_line(renamer)) for renamer in renamers]
    finally:
        stop.write_text("")
        for renamer in renamers:
            ended(renamer)
    renamed = sum(done for done, _ in results)
    print("%d readings beside %d renames (%d failed); %d warned they may be short" % (
        READINGS, renamed, sum(failed for _, failed in results), warned))
    assert faults == []
    assert renamed >= READINGS  # the kits did keep moving
    left = sorted(base_name(name[len("LUMO_"):-len(".csv")])
                  for name in os.listdir(files_dir) if name.startswith("LUMO_"))
    assert left == bases
