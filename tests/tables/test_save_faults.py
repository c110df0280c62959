"""Saving beam and kit files when something goes wrong or differs: links, devices and FIFOs,
locks and leases, no room, names that change under a save, temporary files, creation without
replacing, interrupts and failed syncs; never less safe than a plain in-place write."""
import contextlib
import errno
import fcntl
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

from orvocore.QelPublic import RetCode

KIT_FAILED = (RetCode.ERROR_BF_LUMO, "exception")
needs_root = pytest.mark.skipif(os.geteuid() != 0,
                                reason="only root makes files of another user")


def outcome(ret):
    return ret.RetCode, ret.RetMsg


STAMPED = "Demo_2024030514070987+0800"


def renamed_kit(files_dir, base):
    """The path and name of the only file in `files_dir`, a kit renamed to `base` and a stamp,
    whose name row is its new name."""
    [name] = os.listdir(files_dir)
    kit = name[len("LUMO_"):-len(".csv")]
    assert re.fullmatch(r"LUMO_%s_\d{16}[+-]\d{4}\.csv" % base, name), name
    path = files_dir / name
    assert path.read_bytes().startswith(("LUMO_NAME,%s\r\n" % kit).encode())
    return path, kit


# --- No room for a second copy, a name that cannot be renamed over ----------------------------

def test_no_room_for_a_second_copy_writes_in_place(kits, kit_file, monkeypatch, saved_kit):
    # Where a new file finds no room, the old one's own blocks may still hold the text.
    inode = kit_file.stat().st_ino
    real_write = os.write

    def write(fd, data):
        if os.fstat(fd).st_ino != inode:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_write(fd, data)
    monkeypatch.setattr(os, "write", write)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK and saved_kit(kit_file.read_bytes())
    assert kit_file.stat().st_ino == inode and os.listdir(kit_file.parent) == [kit_file.name]


BIND_MOUNTED = r"""
import subprocess
source, target = sys.argv[1:]
mounted = subprocess.run(["mount", "--bind", source, target], capture_output=True, text=True)
if mounted.returncode != 0:
    print(json.dumps({"refused": mounted.stderr.strip()}))
else:
    print(json.dumps({"saved": kits().saveLumoFile("Demo").RetCode.name}))
"""


@needs_root
def test_a_bind_mounted_file_is_written_in_place(kit_file, tmp_path, kit_child, saved_kit):
    # Mounted in a child's own mount namespace, so that the mount ends with the child.
    source = tmp_path / "mounted.csv"
    source.write_bytes(b"old kit\r\n")
    before = kit_file.read_bytes()
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare here to make a mount namespace")
    done = kit_child(BIND_MOUNTED, str(source), str(kit_file),
                     before=[unshare, "--mount", "--propagation", "private"])
    if done.returncode != 0 and done.stderr.startswith("unshare:"):
        pytest.skip("no mount namespace here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    if "refused" in result:
        pytest.skip("no bind mount here: " + result["refused"])
    assert result == {"saved": "OK"} and saved_kit(source.read_bytes())
    assert kit_file.read_bytes() == before  # the file under the mount point
    assert os.listdir(kit_file.parent) == [kit_file.name]


# --- Symbolic links and writing in place ------------------------------------------------------

@pytest.mark.parametrize("target", ["direct", "relative", "chained"])
def test_a_link_stays_and_the_file_it_names_is_written(kits, files_dir, tmp_path, target,
                                                       saved_kit):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    real = elsewhere / "kit.csv"
    real.write_bytes(b"an old kit, longer than the new one\r\n" * 20)
    real.chmod(0o640)
    link = files_dir / "LUMO_Demo.csv"
    if target == "direct":
        link.symlink_to(real)
    elif target == "relative":
        link.symlink_to(os.path.join("..", "elsewhere", "kit.csv"))
    else:
        (files_dir / "hop.csv").symlink_to(real)
        link.symlink_to("hop.csv")
    inode = real.stat().st_ino
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert link.is_symlink() and os.path.samefile(link, real) and real.stat().st_ino == inode
    assert saved_kit(real.read_bytes()) and real.read_bytes().endswith(b"OFFSET_RX,0,5,15,10\r\n")
    assert real.stat().st_mode & 0o7777 == 0o640
    assert os.listdir(elsewhere) == ["kit.csv"]


def test_a_dangling_link_is_followed_as_an_open_would(kits, files_dir, tmp_path, saved_kit):
    real = tmp_path / "made.csv"
    link = files_dir / "LUMO_Demo.csv"
    link.symlink_to(real)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert link.is_symlink() and saved_kit(real.read_bytes())


def test_a_beam_file_behind_a_link(beam_manager, beam_file, tmp_path):
    beam_manager()
    real = tmp_path / "beams.json"
    os.replace(beam_file(), real)
    beam_file().symlink_to(real)
    again, _ = beam_manager()
    assert again._saveToBeamTableFile(new_table={"X": 1}).RetCode is RetCode.OK
    assert beam_file().is_symlink() and real.read_bytes() == b'{\n  "X": 1\n}'


@contextlib.contextmanager
def saving_while_locked(kits, path, wait=0.5):
    """Holds the lock of `path`, starts saving "Demo" in a thread and waits `wait` seconds;
    yields (held file, results, saver). Leaving releases the lock and joins the saver."""
    results = []
    saver = threading.Thread(target=lambda: results.append(kits.saveLumoFile("Demo")))
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        try:
            saver.start()
            saver.join(wait)
            yield held, results, saver
        finally:
            fcntl.flock(held, fcntl.LOCK_UN)
            saver.join(10)


def test_in_place_saves_wait_for_the_file_lock(kits, linked_kit, saved_kit):
    with saving_while_locked(kits, linked_kit) as (_, results, saver):
        assert saver.is_alive() and linked_kit.read_bytes() == b"old kit\r\n"
    assert results[0].RetCode is RetCode.OK and saved_kit(linked_kit.read_bytes())


LOCK_WAIT = 5  # seconds


def test_a_lock_never_released_fails_the_save_after_a_while_untouched(kits, files_dir, linked_kit,
                                                                      caplog):
    # Another save may still be writing: writing anyway could leave neither text, while a failed
    # save can be retried. Nothing is written, cut or reserved (the old text is the shorter).
    before = linked_kit.stat()
    with open(linked_kit, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        started = time.monotonic()
        ret = kits.saveLumoFile("Demo")
        waited = time.monotonic() - started
    assert outcome(ret) == KIT_FAILED and LOCK_WAIT <= waited < LOCK_WAIT + 1
    assert linked_kit.read_bytes() == b"old kit\r\n"
    after = linked_kit.stat()
    assert (after.st_size, after.st_blocks, after.st_mtime_ns) == (
        before.st_size, before.st_blocks, before.st_mtime_ns)
    [logged] = [record.exc_info[1] for record in caplog.records if record.exc_info]
    assert isinstance(logged, BlockingIOError)
    assert "locked by another process, still after 5 s" in str(logged)
    assert logged.filename == str(files_dir / "LUMO_Demo.csv")


@pytest.mark.parametrize("table", ["kit", "beam"])
def test_an_exclusive_lock_outlasting_the_budget_fails_a_replacing_save_untouched(
        request, files_dir, caplog, table):
    # A replacing save needs the old file's lock only shared, but flock names no exclusive holder:
    # it may be a change of this package that stalled after its checks and will still act on the
    # name, so it is never gone past.
    if table == "kit":
        path, kits = request.getfixturevalue("kit_file"), request.getfixturevalue("kits")
        save, failed = (lambda: kits.saveLumoFile("Demo")), KIT_FAILED
    else:
        manager, _ = request.getfixturevalue("beam_manager")()
        path = request.getfixturevalue("beam_file")()
        save = lambda: manager._saveToBeamTableFile(new_table={"X": 1})
        failed = (RetCode.ERROR_BF_BEAM_FILE, "BeamFile saving exception")
    before, inode = path.read_bytes(), path.stat().st_ino
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        started = time.monotonic()
        ret = save()
        waited = time.monotonic() - started
    assert outcome(ret) == failed and LOCK_WAIT <= waited < LOCK_WAIT + 2
    assert (path.read_bytes(), path.stat().st_ino) == (before, inode)
    assert os.listdir(path.parent) == [path.name]  # no temporary file left
    [logged] = [record.exc_info[1] for record in caplog.records if record.exc_info]
    assert isinstance(logged, BlockingIOError) and logged.filename == str(path)
    assert "locked by another process, still after 5 s" in str(logged)


@pytest.mark.parametrize("error", [errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL])
def test_a_file_system_without_locks_is_written_unlocked(kits, linked_kit, monkeypatch, saved_kit,
                                                         error):
    def no_locks(fd, operation):
        raise OSError(error, os.strerror(error))
    monkeypatch.setattr(fcntl, "flock", no_locks)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK and saved_kit(linked_kit.read_bytes())


def test_a_file_replaced_while_the_save_waits_for_its_lock_is_not_written(kits, linked_kit,
                                                                          saved_kit):
    # Another save replaces the file behind the link meanwhile: the waiting save writes the file
    # the name holds now, not the one left without a name.
    with open(linked_kit, "rb") as replaced:
        with saving_while_locked(kits, linked_kit) as (_, results, saver):
            assert saver.is_alive()
            newer = linked_kit.parent / "newer.csv"
            newer.write_bytes(b"another save's kit\r\n")
            os.rename(newer, linked_kit)
        assert replaced.read() == b"old kit\r\n"
    assert results[0].RetCode is RetCode.OK and saved_kit(linked_kit.read_bytes())


LEASE_HOLDER = r"""
import fcntl, os, signal, sys, time
path, holding, hold = sys.argv[1], sys.argv[2], float(sys.argv[3])
go = sys.argv[4] if len(sys.argv) > 4 else None
fd = os.open(path, os.O_RDONLY)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGIO])
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
except OSError as e:
    print("refused:", e.strerror, flush=True)
    sys.exit()
print("holding", flush=True)
# A lease break comes as SIGIO. "once": the holder lets go `hold` seconds later, as one finishing a
# read would; "never": it keeps the lease until the kernel breaks it; "fifo": it first puts a FIFO
# at the name (it may write the directory), then lets go; "remove": it first removes the name,
# then lets go. Given a file `go`, it changes the name only once that file appears (the writer's
# sign that it got where the change must find it).
if signal.sigtimedwait([signal.SIGIO], 30) is None:
    sys.exit("no lease break came")
if holding == "never":
    time.sleep(3600)  # until the kernel breaks the lease and the test ends the holder
deadline = time.monotonic() + 30
while go and holding in ("fifo", "remove") and not os.path.exists(go):
    if time.monotonic() > deadline:
        sys.exit("no sign came from the writer")
    time.sleep(0.01)
if holding == "fifo":
    os.mkfifo(path + ".fifo")
    os.rename(path + ".fifo", path)
if holding == "remove":
    os.unlink(path)
time.sleep(hold)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
print("released", flush=True)
"""


def leases_disabled():
    try:
        with open("/proc/sys/fs/leases-enable") as f:
            return f.read().strip() == "0"
    except OSError:
        return False  # the holder's own attempt tells


@contextlib.contextmanager
def lease_held(path, holding, hold=0.3, go=None):
    """A child process holds a read lease of `path` as LEASE_HOLDER's `holding`, `hold` and `go`
    say; yields the process, which leaving ends."""
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, str(path), holding, str(hold)] +
                              ([str(go)] if go else []),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = holder.stdout.readline()
        if first.startswith("refused:"):
            pytest.skip("a read lease is refused here: " + first[len("refused:"):].strip())
        assert first == "holding\n", holder.stderr.read()
        yield holder
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.communicate()


LEASE_BREAK_TIME = "/proc/sys/fs/lease-break-time"


@pytest.fixture
def lease_break_time():
    """The kernel's lease-break time in seconds (read, never changed: it is the machine's)."""
    with open(LEASE_BREAK_TIME) as f:
        seconds = int(f.read())
    if seconds > 60:
        pytest.skip("the kernel's lease-break time is %d s" % seconds)
    return seconds


needs_leases = pytest.mark.skipif(leases_disabled(),
                                  reason="leases are disabled here (fs.leases-enable is 0)")


@needs_leases
@pytest.mark.parametrize("links", [1, 2])  # replaced, written in place
def test_a_read_lease_is_waited_for_until_its_holder_lets_go(kits, kit_file, tmp_path, saved_kit,
                                                             links):
    if links == 2:
        os.link(kit_file, tmp_path / "second name")
    inode = kit_file.stat().st_ino
    with lease_held(kit_file, "once") as holder:
        started = time.monotonic()
        ret = kits.saveLumoFile("Demo")
        waited = time.monotonic() - started
        rest, errors = holder.communicate(timeout=60)
    assert rest == "released\n", errors
    assert ret.RetCode is RetCode.OK and saved_kit(kit_file.read_bytes()) and waited < 3
    assert (kit_file.stat().st_ino == inode) == (links == 2)


@needs_leases
@pytest.mark.parametrize("links", [1, 2])  # replaced, written in place
def test_a_lease_never_let_go_fails_the_save_within_its_budget_untouched(
        kits, kit_file, tmp_path, caplog, lease_break_time, links):
    # The save's one budget bounds its wait for a lease too, not the kernel's lease-break time.
    if lease_break_time <= LOCK_WAIT + 2:
        pytest.skip("the kernel breaks a lease before a save gives up")
    if links == 2:
        os.link(kit_file, tmp_path / "second name")
    before = kit_file.read_bytes()
    with lease_held(kit_file, "never"):
        started = time.monotonic()
        ret = kits.saveLumoFile("Demo")
        waited = time.monotonic() - started
    assert outcome(ret) == KIT_FAILED and LOCK_WAIT <= waited < LOCK_WAIT + 2
    assert kit_file.read_bytes() == before
    [logged] = [record.exc_info[1] for record in caplog.records if record.exc_info]
    assert isinstance(logged, BlockingIOError)
    assert "under a lease, still after 5 s" in str(logged)


@needs_leases
@pytest.mark.parametrize("links", [1, 2])  # replaced, written in place
def test_without_proc_a_lease_is_waited_for_by_opening_the_name_again(
        kit_file, tmp_path, kit_child, without_proc_fd, saved_kit, links):
    if links == 2:
        os.link(kit_file, tmp_path / "second name")
    # A holder that lets go after a while (one that takes a new lease after each break can hold
    # a save that only polls off until the kernel's lease-break time).
    with lease_held(kit_file, "once") as holder:
        done = kit_child('print(kits().saveLumoFile("Demo").RetCode.name)', env=without_proc_fd())
        rest, errors = holder.communicate(timeout=60)
    assert rest == "released\n", errors
    assert (done.returncode, done.stdout) == (0, "OK\n"), done.stderr
    assert saved_kit(kit_file.read_bytes())


# The saver meets the holder's lease at its first open of the name, and the holder then puts a
# FIFO there or removes the name (argument "fifo" or "remove") when the saver makes the file
# `go`: before the saver looks at the file it met again (argument "pinning"), or ("opening
# again", without /proc) only once it opens the name again, after that look. The saver waits for
# the change, then goes on. It prints the outcome and the (type, errno, file name) of each logged
# failure.
CHANGED_DURING_THE_LEASE_WAIT = r"""
import logging, stat, time
holder_does, changed_before, go = sys.argv[1:]
name = os.path.join(os.environ["ORVOCORE_FILES_DIR"], "LUMO_Demo.csv")
real_open = os.open
met = []
changed = []
failures = []

def changed_by_the_holder():
    try:
        mode = os.lstat(name).st_mode
    except FileNotFoundError:
        return holder_does == "remove"
    return holder_does == "fifo" and stat.S_ISFIFO(mode)

def wait_for_the_holder():
    open(go, "w").close()
    deadline = time.monotonic() + 10
    while not changed_by_the_holder():
        assert time.monotonic() < deadline, "the holder did not " + holder_does
        time.sleep(0.01)
    changed.append(True)  # once: the save itself may make the name again

def open_then_changed(path, flags, *args, **kwargs):
    if met and not changed and changed_before == "opening again":
        wait_for_the_holder()
    try:
        return real_open(path, flags, *args, **kwargs)
    except BlockingIOError:
        met.append(True)
        if changed_before == "pinning":
            wait_for_the_holder()
        raise

class Failures(logging.Handler):
    def emit(self, record):
        if record.exc_info:
            error = record.exc_info[1]
            failures.append([type(error).__name__, getattr(error, "errno", None),
                             getattr(error, "filename", None)])

logging.getLogger().addHandler(Failures())
os.open = open_then_changed
ret = kits().saveLumoFile("Demo")
os.open = real_open
print(json.dumps([ret.RetCode.name, ret.RetMsg, bool(met), failures]))
"""


@needs_leases
@pytest.mark.parametrize("proc", ["with /proc", "without /proc"])
@pytest.mark.parametrize("kit", ["one link", "two links", "symbolic link"])
@pytest.mark.parametrize("holder_does", ["fifo", "remove"])
def test_a_name_changed_during_the_lease_wait_is_decided_again(
        request, files_dir, tmp_path, kit_child, saved_kit, holder_does, kit, proc):
    # The save waits only for the file it met (replaced, written in place, or written in place
    # through a link), or decides again. A FIFO put at the name fails it at once, as one without
    # a reader does, and is never waited on; a name removed is created anew. With /proc the name
    # changed before the save looks at the file again; without, between that look and the open
    # of the name again. A saver blocked on the FIFO is ended after a while.
    name = files_dir / "LUMO_Demo.csv"
    met = request.getfixturevalue("linked_kit" if kit == "symbolic link" else "kit_file")
    old_text = met.read_bytes()
    other_name = tmp_path / "second name"
    if kit == "two links":
        os.link(met, other_name)
    if proc == "with /proc":
        env, changed_before = dict(os.environ), "pinning"
    else:
        env, changed_before = request.getfixturevalue("without_proc_fd")(), "opening again"
    go = tmp_path / "go"
    with lease_held(name, holder_does, go=go):
        saver = subprocess.Popen(
            [sys.executable, "-c", kit_child.script(CHANGED_DURING_THE_LEASE_WAIT), holder_does,
             changed_before, str(go)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            said, errors = saver.communicate(timeout=20)
            blocked = False
        except subprocess.TimeoutExpired:
            blocked = True
        finally:
            if saver.poll() is None:
                saver.kill()
                said, errors = saver.communicate()
    assert not blocked and saver.returncode == 0, errors
    code, message, met_lease, failures = json.loads(said)
    assert met_lease
    if holder_does == "fifo":
        assert (code, message) == (KIT_FAILED[0].name, KIT_FAILED[1])
        assert failures == [["OSError", errno.ENXIO, str(name)]]
        assert stat.S_ISFIFO(os.lstat(name).st_mode)
    else:
        assert (code, message, failures) == ("OK", "", [])
        assert stat.S_ISREG(os.lstat(name).st_mode) and name.stat().st_nlink == 1
        assert saved_kit(name.read_bytes())
    assert os.listdir(files_dir) == [name.name]
    if kit != "one link":  # the file met, still reached by its other name, is left as it was
        assert (other_name if kit == "two links" else met).read_bytes() == old_text


# The saver's handler records SIGUSR1 and does not raise; once saved, the signal is ignored.
SIGNALLED_SAVE = r"""
import signal, time
handled = []
signal.signal(signal.SIGUSR1, lambda number, frame: handled.append(number))
signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGUSR1])
print("ready", flush=True)
started = time.monotonic()
ret = kits().saveLumoFile("Demo")
waited = time.monotonic() - started
signal.signal(signal.SIGUSR1, signal.SIG_IGN)
print(json.dumps([ret.RetCode.name, ret.RetMsg, len(handled), waited]))
"""


@needs_leases
def test_a_signal_whose_handler_does_not_raise_leaves_the_lease_wait_going_on(
        kit_file, kit_child, saved_kit):
    # The opening that waits for the lease is interrupted by each signal (a host handler does not
    # restart calls): it runs the handler and opens again, as a plain write would.
    with lease_held(kit_file, "once", hold=1):
        saver = subprocess.Popen([sys.executable, "-c", kit_child.script(SIGNALLED_SAVE)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert saver.stdout.readline() == "ready\n", saver.stderr.read()
            while saver.poll() is None:
                saver.send_signal(signal.SIGUSR1)
                time.sleep(0.02)
            said, errors = saver.communicate(timeout=60)
        finally:
            if saver.poll() is None:
                saver.kill()
                saver.communicate()
    assert saver.returncode == 0, errors
    code, message, handled, waited = json.loads(said)
    assert (code, message) == ("OK", "") and saved_kit(kit_file.read_bytes())
    assert waited > 0.8 and handled > 10


LOCK_HOLDER = r"""
import fcntl, sys, time
with open(sys.argv[1], "rb") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    print("holding", flush=True)
    time.sleep(float(sys.argv[2]))
"""


@contextlib.contextmanager
def lock_held(path, hold):
    """A child process holds the lock of `path` for `hold` seconds; yields once it holds it."""
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(path), str(hold)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        yield holder
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.communicate()


class Counting(threading.Thread):
    """Counts as fast as the GIL lets it, until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count, self.going = 0, True

    def run(self):
        while self.going:
            self.count += 1

    def rate(self, during):
        """Runs `during()` and returns the count per second meanwhile."""
        count, started = self.count, time.monotonic()
        during()
        return (self.count - count) / (time.monotonic() - started)


@pytest.fixture
def quick_gil_switches():
    """The GIL changes hands soon after another thread asks for it (0.5 ms), for the test."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("wait", [pytest.param("lease", marks=needs_leases), "lock"])
def test_the_waits_for_a_lease_and_for_the_lock_let_other_threads_run(
        kits, kit_of_two_names, saved_kit, quick_gil_switches, wait):
    # A thread counting while the save waits about a second counts at least a quarter as fast as
    # while this thread sleeps. A wait that keeps the GIL and lets it go only in short calls
    # leaves the counting thread next to nothing, as the GIL soon comes back.
    held = lease_held(kit_of_two_names, "once", hold=1) if wait == "lease" else lock_held(
        kit_of_two_names, 1)
    counting = Counting()
    results = []
    counting.start()
    try:
        idle = counting.rate(lambda: time.sleep(0.3))
        with held:
            started = time.monotonic()
            waiting = counting.rate(lambda: results.append(kits.saveLumoFile("Demo")))
            waited = time.monotonic() - started
    finally:
        counting.going = False
        counting.join()
    assert results[0].RetCode is RetCode.OK and saved_kit(kit_of_two_names.read_bytes())
    assert waited > 0.8 and waiting > idle / 4


@pytest.fixture
def kit_of_two_names(kit_file, tmp_path):
    """A short kit file of two names (written in place)."""
    kit_file.write_bytes(b"old kit\r\n")
    os.link(kit_file, tmp_path / "second name")
    return kit_file


# The reservation runs in the C library, so a child process with a stand-in (failing_fallocate)
# saves; it prints the outcome. Its SIGINT raises KeyboardInterrupt whatever it inherited (a
# background job inherits it ignored); with the argument "returning", its handler records the
# signal and returns, and the outcome is followed by the signals handled.
RESERVING_SAVE = r"""
import signal
handled = []
if sys.argv[1:] == ["returning"]:
    signal.signal(signal.SIGINT, lambda number, frame: handled.append(signal.Signals(number).name))
else:
    signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
try:
    print(" ".join([kits().saveLumoFile("Demo").RetCode.name] + handled))
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


@pytest.mark.parametrize("error, said", [(errno.ENOSPC, KIT_FAILED[0].name),
                                         (errno.EIO, KIT_FAILED[0].name),
                                         (errno.EINTR, "KeyboardInterrupt")])
def test_a_reservation_that_fails_fails_the_save_and_keeps_the_file(kit_of_two_names, kit_child,
                                                                    failing_fallocate, error,
                                                                    said):
    # Made, then failed: no room, an I/O error, an interrupt. The file keeps its old length.
    done = kit_child(RESERVING_SAVE, env=failing_fallocate(error))
    assert (done.returncode, done.stdout) == (0, said + "\n"), done.stderr
    assert kit_of_two_names.read_bytes() == b"old kit\r\n"
    assert os.listdir(kit_of_two_names.parent) == [kit_of_two_names.name]


def test_a_reservation_interrupted_by_a_signal_whose_handler_returns_is_made_again(
        kit_of_two_names, kit_child, failing_fallocate, saved_kit):
    # As a plain write goes on after a handler that returns: the interrupted fallocate is called
    # again, and the save goes on.
    done = kit_child(RESERVING_SAVE, "returning", env=failing_fallocate(errno.EINTR))
    assert (done.returncode, done.stdout) == (0, "OK SIGINT\n"), done.stderr
    assert saved_kit(kit_of_two_names.read_bytes())
    assert os.listdir(kit_of_two_names.parent) == [kit_of_two_names.name]


def fail(failure):
    """Fails as a host call can: an error ("error") or an interrupt."""
    if failure == "error":
        raise OSError(errno.EIO, os.strerror(errno.EIO))
    raise KeyboardInterrupt


def save_failing(kits, failure):
    """Saves "Demo", failing as `failure` makes it: an error gives the failure record, an
    interrupt passes through."""
    if failure == "error":
        assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    else:
        with pytest.raises(KeyboardInterrupt):
            kits.saveLumoFile("Demo")


@pytest.mark.parametrize("step", ["lseek", "write"])
@pytest.mark.parametrize("failure", ["error", "interrupt"])
def test_an_in_place_write_failing_before_any_text_keeps_the_file(
        kits, kit_of_two_names, monkeypatch, step, failure):
    def failing(*args):
        fail(failure)
    monkeypatch.setattr(os, step, failing)
    save_failing(kits, failure)
    monkeypatch.undo()
    assert kit_of_two_names.read_bytes() == b"old kit\r\n"


@pytest.mark.parametrize("failure", ["error", "interrupt"])
def test_a_failed_in_place_write_gives_the_file_back_its_length(kits, kit_of_two_names,
                                                               monkeypatch, failure):
    # The write takes part of a text longer than the old one, past the old end, then fails: the
    # file is cut back to its old length, so that no part of the new text hangs on past it.
    old = kit_of_two_names.read_bytes()
    inode = kit_of_two_names.stat().st_ino
    real_write = os.write
    calls = []

    def write_part_then_fail(fd, data):
        if os.fstat(fd).st_ino != inode:
            return real_write(fd, data)
        calls.append(bytes(data))
        if len(calls) == 1:
            return real_write(fd, data[:len(data) // 2])
        fail(failure)
    monkeypatch.setattr(os, "write", write_part_then_fail)
    save_failing(kits, failure)
    monkeypatch.undo()
    [text, rest] = calls
    assert len(text) // 2 > len(old) and rest == text[len(text) // 2:]  # grew, then failed
    assert kit_of_two_names.stat().st_size == len(old)
    assert kit_of_two_names.read_bytes() == text[:len(old)]


def test_a_reader_between_the_reservation_and_the_write_sees_the_old_text(
        kits, kit_of_two_names, monkeypatch, saved_kit):
    # The room is reserved with the file's length kept: a reader never sees it grow with NUL
    # bytes (which some csv readers refuse).
    seen = []
    real_lseek = os.lseek

    def reading_lseek(*args):
        seen.append(kit_of_two_names.read_bytes())
        return real_lseek(*args)
    monkeypatch.setattr(os, "lseek", reading_lseek)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert seen == [b"old kit\r\n"] and saved_kit(kit_of_two_names.read_bytes())


def test_a_file_system_that_cannot_reserve_is_written_in_place(kit_file, tmp_path, kit_child,
                                                               failing_fallocate, saved_kit):
    # No fallocate (EOPNOTSUPP), where the C library's stand-in cannot work on a write-only
    # descriptor: the text, shorter than the old one, is written without a reservation.
    os.link(kit_file, tmp_path / "second name")
    inode = kit_file.stat().st_ino
    done = kit_child(RESERVING_SAVE, env=failing_fallocate(errno.EOPNOTSUPP))
    assert (done.returncode, done.stdout) == (0, "OK\n"), done.stderr
    assert saved_kit(kit_file.read_bytes()) and kit_file.stat().st_ino == inode
    assert kit_file.read_bytes().endswith(b"OFFSET_RX,0,5,15,10\r\n")


def has_open(process, path):
    """Waits until `process` has the file `path` open (10 s at most), then a moment longer."""
    target = os.path.realpath(path)
    for _ in range(1000):
        try:
            names = [os.readlink("/proc/%d/fd/%s" % (process.pid, fd))
                     for fd in os.listdir("/proc/%d/fd" % process.pid)]
        except OSError:
            names = []  # a descriptor closed meanwhile
        if target in names:
            time.sleep(0.2)
            return True
        time.sleep(0.01)
    return False


def test_no_room_keeps_what_another_save_wrote_while_this_one_waited(kit_of_two_names, kit_child,
                                                                     failing_fallocate):
    # The length to restore is the one found once the lock is held.
    other = b"another save's kit, written meanwhile\r\n"  # longer than the old, shorter than ours
    with open(kit_of_two_names, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        saver = subprocess.Popen([sys.executable, "-c", kit_child.script(RESERVING_SAVE)],
                                 env=failing_fallocate(errno.ENOSPC), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            assert has_open(saver, kit_of_two_names) and saver.poll() is None
            kit_of_two_names.write_bytes(other)
        finally:
            fcntl.flock(held, fcntl.LOCK_UN)
            said, errors = saver.communicate(timeout=60)
    assert said == KIT_FAILED[0].name + "\n", errors
    assert kit_of_two_names.read_bytes() == other


def test_a_directory_in_the_files_place_fails_untouched(kits, files_dir):
    (files_dir / "LUMO_Demo.csv").mkdir()
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    assert (files_dir / "LUMO_Demo.csv").is_dir() and os.listdir(files_dir) == ["LUMO_Demo.csv"]


@needs_root
def test_a_device_is_written_into_never_replaced(kits, files_dir):
    if os.statvfs(files_dir).f_flag & os.ST_NODEV:
        pytest.skip("the test directory is on a nodev mount, where no device node opens")
    # A null device of the test's own, at the name and behind a link.
    device = files_dir / "LUMO_Demo.csv"
    os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    (files_dir / "LUMO_Other.csv").symlink_to(device.name)
    kits._LumoTable["Other"] = kits._LumoTable["Demo"]
    for name in ("Demo", "Other"):
        assert kits.saveLumoFile(name).RetCode is RetCode.OK
    assert stat.S_ISCHR(device.lstat().st_mode) and (files_dir / "LUMO_Other.csv").is_symlink()
    assert sorted(os.listdir(files_dir)) == ["LUMO_Demo.csv", "LUMO_Other.csv"]


def test_a_fifo_is_written_into_and_without_a_reader_fails(kits, files_dir, saved_kit):
    fifo = files_dir / "LUMO_Demo.csv"
    os.mkfifo(fifo)
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    for _ in range(500):  # until the reader has opened its end
        ret = kits.saveLumoFile("Demo")
        if ret.RetCode is RetCode.OK:
            break
        time.sleep(0.01)
    reader.join(10)
    assert ret.RetCode is RetCode.OK and stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert saved_kit(received[0])
    assert os.listdir(files_dir) == ["LUMO_Demo.csv"]


# --- Names that change under a save -----------------------------------------------------------

PLANTED_LINK = r"""
with open("own.csv", "w") as f:
    f.write("the saver's own read-only file")
os.chmod("own.csv", 0o444)
os.environ["ORVOCORE_FILES_DIR"] = "shared"
real_fsync = os.fsync

def fsync_after_a_link_appeared(fd):
    # Another user plants a link at the name while the new file is being written.
    if not os.path.lexists("shared/LUMO_Demo.csv"):
        os.symlink("../own.csv", "shared/LUMO_Demo.csv")
    return real_fsync(fd)

os.fsync = fsync_after_a_link_appeared
seen["save"] = outcome(kits().saveLumoFile("Demo"))
os.fsync = real_fsync
seen["own"] = [open("own.csv").read(), oct(os.stat("own.csv").st_mode & 0o7777)]
seen["shared"] = [[name, os.path.islink("shared/" + name)] for name in os.listdir("shared")]
"""


def test_a_name_that_appears_during_a_creation_is_never_replaced(other_user):
    # The link then is what the save finds there: the kernel's open follows it, and a read-only
    # file behind it is not written, as a plain in-place write would not write it.
    shared = other_user.work / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    seen = other_user(PLANTED_LINK)
    assert tuple(seen["save"]) == (int(KIT_FAILED[0]), KIT_FAILED[1])
    assert seen["own"] == ["the saver's own read-only file", "0o444"]
    assert seen["shared"] == [["LUMO_Demo.csv", True]]


def test_a_file_replaced_between_the_look_and_the_open_is_left_to_its_saver(
        kits, kit_file, files_dir, monkeypatch, saved_kit):
    # The save opens the file it looked at, but another save has just replaced it: the file open
    # has no name left, and the other save's file now at the name is replaced, not written into.
    other = files_dir / "another save's new file"
    other.write_bytes(b"another save's kit\r\n")
    kept = os.open(other, os.O_RDONLY)
    real_open = os.open
    landed = []

    def open_then_replaced(path, flags, *args, **kwargs):
        fd = real_open(path, flags, *args, **kwargs)
        if (not landed and os.path.basename(os.fsdecode(path)) == kit_file.name
                and flags & os.O_NOFOLLOW and not flags & os.O_CREAT):
            os.rename(other, kit_file)
            landed.append(True)
        return fd
    monkeypatch.setattr(os, "open", open_then_replaced)
    try:
        assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
        assert landed and os.pread(kept, 4096, 0) == b"another save's kit\r\n"
    finally:
        os.close(kept)
    assert saved_kit(kit_file.read_bytes()) and os.listdir(files_dir) == [kit_file.name]


@pytest.mark.parametrize("swapped_in", ["link", "nothing"])
def test_a_name_changed_just_before_the_replacing_open_is_decided_again(
        kits, kit_file, tmp_path, monkeypatch, saved_kit, swapped_in):
    # The replacing open follows no link (ELOOP) and creates nothing (ENOENT): the save looks
    # again, then writes through the link, or creates the file.
    elsewhere = tmp_path / "elsewhere.csv"
    elsewhere.write_bytes(b"a kit elsewhere, longer than the new one\r\n" * 20)
    real_open = os.open
    swapped = []

    def swap_then_open(path, flags, *args, **kwargs):
        if (not swapped and os.fsdecode(path) == str(kit_file) and flags & os.O_NOFOLLOW
                and not flags & os.O_CREAT):
            kit_file.unlink()
            if swapped_in == "link":
                kit_file.symlink_to(elsewhere)
            swapped.append(True)
        return real_open(path, flags, *args, **kwargs)
    monkeypatch.setattr(os, "open", swap_then_open)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK and swapped
    assert kit_file.is_symlink() == (swapped_in == "link")
    assert saved_kit(kit_file.read_bytes()) and os.listdir(kit_file.parent) == [kit_file.name]


def test_a_file_that_appears_during_a_creation_is_replaced_not_written_into(kits, files_dir,
                                                                            monkeypatch, saved_kit):
    # The name taken meanwhile means deciding again: a regular file of one link is replaced by
    # a new file of its mode, as any existing file is.
    path = files_dir / "LUMO_Demo.csv"
    real_fsync = os.fsync
    planted = []

    def fsync_after_a_file_appeared(fd):
        if not planted:
            path.write_bytes(b"another process's kit\r\n")
            path.chmod(0o640)
            planted.append(os.open(path, os.O_RDONLY))
        return real_fsync(fd)
    monkeypatch.setattr(os, "fsync", fsync_after_a_file_appeared)
    try:
        assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
        assert not os.path.samestat(os.fstat(planted[0]), path.stat())
        assert os.pread(planted[0], 4096, 0) == b"another process's kit\r\n"
    finally:
        os.close(planted[0])
    assert path.stat().st_mode & 0o7777 == 0o640 and saved_kit(path.read_bytes())
    assert os.listdir(files_dir) == [path.name]


# --- Temporary files and creation -------------------------------------------------------------

@pytest.mark.parametrize("existing", [True, False])
def test_a_temporary_name_taken_is_passed_over(kits, files_dir, monkeypatch, existing, saved_kit):
    if existing:
        (files_dir / "LUMO_Demo.csv").write_bytes(b"old kit\r\n")
    taken = files_dir / ".orvo.0000000000000000.tmp"
    taken.write_bytes(b"another process's temporary file")
    names = iter([b"\0" * 8, b"\1" * 8])
    monkeypatch.setattr(os, "urandom", lambda size: next(names))
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert taken.read_bytes() == b"another process's temporary file"
    assert sorted(os.listdir(files_dir)) == [taken.name, "LUMO_Demo.csv"]
    assert saved_kit((files_dir / "LUMO_Demo.csv").read_bytes())


def test_a_save_into_a_missing_files_directory_names_the_kit_file(kits, files_dir, caplog):
    # Not the temporary file that could not be made there.
    files_dir.rmdir()
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    [logged] = [record.exc_info[1] for record in caplog.records if record.exc_info]
    assert type(logged) is FileNotFoundError
    assert logged.filename == str(files_dir / "LUMO_Demo.csv") and ".orvo." not in str(logged)
    assert not files_dir.exists()


PUBLISH = r"""
link_error = int(sys.argv[1])
links = []
real_link = os.link

def link(source, target, *args, **kwargs):
    links.append(os.path.basename(target))
    if link_error:
        raise OSError(link_error, os.strerror(link_error))
    return real_link(source, target, *args, **kwargs)

os.link = link
ret = kits().saveLumoFile("Demo")
print(json.dumps([ret.RetCode.name, ret.RetMsg, links]))
"""


@pytest.mark.parametrize("renameat2_error, link_error, saved", [
    (None, 0, True),  # published by renameat2 alone
    (errno.EINVAL, 0, True),  # a file system without renameat2's flag: published by a link
    # Neither: the name is created exclusively and written in place.
    (errno.EINVAL, errno.ENOSYS, True),
    (errno.ENOSYS, errno.EPERM, True),
    (errno.EOPNOTSUPP, errno.EOPNOTSUPP, True),
    (errno.EPERM, 0, True),  # renameat2 denied by a profile that does not know it: a link
    (errno.EINVAL, errno.EIO, False),
])
def test_a_creation_publishes_by_renameat2_else_by_link_else_in_place(
        request, files_dir, kit_child, renameat2_error, link_error, saved, saved_kit):
    env = dict(os.environ)
    if renameat2_error is not None:
        env = request.getfixturevalue("failing_renameat2")(renameat2_error)
    done = kit_child(PUBLISH, str(link_error), env=env)
    assert done.returncode == 0, done.stderr
    code, message, links = json.loads(done.stdout)
    assert links == ([] if renameat2_error is None else ["LUMO_Demo.csv"])
    if saved:
        assert (code, message) == ("OK", "") and os.listdir(files_dir) == ["LUMO_Demo.csv"]
        assert saved_kit((files_dir / "LUMO_Demo.csv").read_bytes())
        assert (files_dir / "LUMO_Demo.csv").stat().st_nlink == 1
    else:
        assert (code, message) == (KIT_FAILED[0].name, KIT_FAILED[1])
        assert os.listdir(files_dir) == []


# A save of the "Demo" kit, then an edit that renames it to "New" with TX offsets 5, 6, 7, 8.
SAVED_THEN_RENAMED = r"""
m = kits()
saved = m.saveLumoFile("Demo")
ret = m.setLumoInfo("Demo", [5.0, 5.0], [-45.0, 45.0], [-45.0, 45.0], [5, 6, 7, 8],
                    [0, 5, 15, 10], newKitName="New")
print(json.dumps([saved.RetCode.name, ret.RetCode.name, ret.RetMsg, ret.RetData,
                  list(m._LumoTable)]))
"""


@pytest.mark.parametrize("renameat2_error, link_error", [
    (None, None), (errno.EINVAL, None), (errno.EINVAL, errno.EPERM),
], ids=["renameat2", "link", "exclusive creation"])
def test_a_kit_just_saved_is_renamed_by_an_edit_however_its_file_was_made(
        request, files_dir, kit_child, renameat2_error, link_error):
    # The file a save published (by renameat2, by a hard link, or, on a file system without
    # either, created exclusively at its name) is the one the save remembers: an edit moves it.
    env = None
    if renameat2_error is not None:
        env = request.getfixturevalue("failing_renameat2")(renameat2_error)
    if link_error is not None:
        env = request.getfixturevalue("failing_link")(link_error, base=env)
    done = kit_child(SAVED_THEN_RENAMED, env=env)
    assert done.returncode == 0, done.stderr
    saved, code, message, kit, table = json.loads(done.stdout)
    assert (saved, code, message, table) == ("OK", "OK", "", [kit])
    path, name = renamed_kit(files_dir, "New")
    assert name == kit and path.stat().st_nlink == 1
    assert b"OFFSET_TX,5,6,7,8\r\n" in path.read_bytes()


NAME_CREATED_EXCLUSIVELY_TAKEN_OVER = r"""
name = os.path.join(os.environ["ORVOCORE_FILES_DIR"], "LUMO_Demo.csv")

def no_links(*args, **kwargs):
    raise OSError(errno.EPERM, os.strerror(errno.EPERM))

real_write = os.write

def write(fd, data):
    # While the name created exclusively is written, another save's rename lands on it; then
    # no room.
    if os.path.lexists(name) and os.path.samestat(os.fstat(fd), os.lstat(name)):
        with open(name + ".other", "w") as f:
            f.write("another save's kit")
        os.rename(name + ".other", name)
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    return real_write(fd, data)

os.link, os.write = no_links, write
print(kits().saveLumoFile("Demo").RetCode.name)
"""


def test_a_name_created_exclusively_that_another_save_took_over_is_not_removed(
        files_dir, failing_renameat2, kit_child):
    # Without RENAME_NOREPLACE and hard links the name is created exclusively and written; a
    # failure removes it only while it is still the file this save made.
    done = kit_child(NAME_CREATED_EXCLUSIVELY_TAKEN_OVER, env=failing_renameat2(errno.EINVAL))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [KIT_FAILED[0].name]
    assert os.listdir(files_dir) == ["LUMO_Demo.csv"]
    assert (files_dir / "LUMO_Demo.csv").read_bytes() == b"another save's kit"


@pytest.mark.parametrize("existing", [True, False])
@pytest.mark.parametrize("fault, error", [("a write that takes nothing", OSError),
                                          ("a name of a lone surrogate", UnicodeEncodeError)])
def test_a_failed_save_raises_an_os_error_or_a_unicode_error_for_a_lone_surrogate(
        kits, files_dir, monkeypatch, caplog, existing, fault, error):
    name = "Demo"
    if fault == "a write that takes nothing":
        monkeypatch.setattr(os, "write", lambda fd, data: 0)
    else:
        name = "Demo\ud800"
        kits._LumoTable[name] = kits._LumoTable["Demo"]
    if existing:
        (files_dir / "LUMO_Demo.csv").write_bytes(b"old kit\r\n")
    assert outcome(kits.saveLumoFile(name)) == KIT_FAILED
    [logged] = [record.exc_info[1] for record in caplog.records if record.exc_info]
    assert type(logged) is error and (error is not OSError or logged.errno == errno.EIO)
    assert os.listdir(files_dir) == (["LUMO_Demo.csv"] if existing else [])


@pytest.mark.parametrize("existing, step", [(True, "fchmod"), (True, "write"), (True, "rename"),
                                            (False, "write"), (False, "fsync")])
def test_an_interrupt_leaves_no_temporary_file_nor_descriptor(kits, files_dir, monkeypatch,
                                                               existing, step):
    path = files_dir / "LUMO_Demo.csv"
    if existing:
        path.write_bytes(b"old kit\r\n")

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt
    descriptors = sorted(os.listdir("/proc/self/fd"))
    real = getattr(os, step)
    monkeypatch.setattr(os, step, interrupted)
    with pytest.raises(KeyboardInterrupt):
        kits.saveLumoFile("Demo")
    monkeypatch.setattr(os, step, real)
    assert sorted(os.listdir("/proc/self/fd")) == descriptors
    assert os.listdir(files_dir) == ([path.name] if existing else [])
    if existing:
        assert path.read_bytes() == b"old kit\r\n"


@pytest.mark.parametrize("way", ["replaced", "in place", "created"])
def test_an_interrupt_around_closing_leaks_no_descriptor_nor_lock(kits, files_dir, tmp_path,
                                                                 monkeypatch, saved_kit, way):
    # An interrupt that the host's close raises before it closes: were the descriptor left open,
    # an in-place save would keep its lock, and the next save would wait for it.
    path = files_dir / "LUMO_Demo.csv"
    if way != "created":
        path.write_bytes(b"old kit\r\n")
    if way == "in place":
        os.link(path, tmp_path / "second name")

    def interrupted(fd):
        raise KeyboardInterrupt
    descriptors = sorted(os.listdir("/proc/self/fd"))
    monkeypatch.setattr(os, "close", interrupted)
    try:
        kits.saveLumoFile("Demo")
    except KeyboardInterrupt:
        pass
    monkeypatch.undo()
    assert sorted(os.listdir("/proc/self/fd")) == descriptors
    kits._LumoTable["Demo"]["OFFSET_TX"] = [5, 6, 7, 8]
    started = time.monotonic()
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert time.monotonic() - started < 1 and saved_kit(path.read_bytes(), (5, 6, 7, 8))


# --- Descriptors closed once ---------------------------------------------------------------

# A child process (with checked_close) saves "Demo" once the fault below it is in place; it prints
# the outcome, the descriptors closed while not open, and whether what is open afterwards is what
# was open before.
CLOSES_CHECKED = r"""
import stat
path = os.path.join(os.environ["ORVOCORE_FILES_DIR"], "LUMO_Demo.csv")
manager = kits()
act = lambda: manager.saveLumoFile("Demo")

def fail(name, error, when=lambda *args: True):
    real = getattr(os, name)

    def call(*args, **kwargs):
        if when(*args):
            raise error
        return real(*args, **kwargs)
    setattr(os, name, call)

"""

CLOSES_CHECKED_SAVE = r"""
log = os.environ["ORVO_TEST_BAD_CLOSES"]
before = sorted(os.listdir("/proc/self/fd"))
open(log, "w").close()
try:
    said = act().RetCode.name
except KeyboardInterrupt:
    said = "KeyboardInterrupt"
with open(log) as f:
    bad = f.read().split()
print(json.dumps([said, bad, sorted(os.listdir("/proc/self/fd")) == before]))
"""

EIO = "OSError(errno.EIO, os.strerror(errno.EIO))"

# In place of the save (`act`), a rename: a reading's, of an unstamped custom kit; an edit's,
# after a reading, of a stamped one to "New".
READING_RENAME = r"""
manager = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
act = manager.getLumoList
"""
EDIT_RENAME = READING_RENAME + r"""
act()
act = lambda: manager.setLumoInfo(
    "%s", newKitName="New", spacing=[5.0, 5.0], steeringH=[-45.0, 45.0],
    steeringV=[-45.0, 45.0], offsetTx=[1, 2, 3, 4], offsetRx=[1, 2, 3, 4])
""" % STAMPED

# The kit files renamed, by the `way` of the table below: the kit's name in its file, its links,
# and where the child runs (its environment before checked_close's).
RENAMED_KITS = {
    "unstamped custom": ("Demo", 1, "as it is"),
    "stamped custom": (STAMPED, 1, "as it is"),
    "two links": ("Demo", 2, "as it is"),
    "two links, renameat2 refused": ("Demo", 2, "renameat2 refused"),
    "without /proc": ("Demo", 1, "without /proc"),
}


@pytest.mark.parametrize("way, fault, said", [
    ("created", "", "OK"),
    ("replaced", "", "OK"),
    ("in place", "", "OK"),
    ("a FIFO", "", "OK"),
    pytest.param("under a lease", "", "OK", marks=needs_leases),
    ("created", 'fail("write", %s)' % EIO, KIT_FAILED[0].name),
    ("created", 'fail("fsync", %s, lambda fd: stat.S_ISDIR(os.fstat(fd).st_mode))' % EIO,
     KIT_FAILED[0].name),
    ("replaced", 'fail("write", OSError(errno.ENOSPC, "no room"),'
                 ' lambda fd, data: os.fstat(fd).st_ino != os.stat(path).st_ino)', "OK"),
    ("replaced", 'fail("rename", KeyboardInterrupt())', "KeyboardInterrupt"),
    ("in place", 'fail("write", %s)' % EIO, KIT_FAILED[0].name),
    ("in place", 'fail("lseek", KeyboardInterrupt())', "KeyboardInterrupt"),
    ("unstamped custom", READING_RENAME, "OK"),
    ("stamped custom", EDIT_RENAME, "OK"),
    ("two links", READING_RENAME, "OK"),
    ("two links, renameat2 refused", READING_RENAME, "OK"),
    ("without /proc", READING_RENAME, "OK"),
], ids=["created", "replaced", "in place", "FIFO", "lease", "created-write-error",
        "created-dir-sync-error", "no-room-for-a-copy", "replaced-interrupt",
        "in-place-write-error", "in-place-interrupt", "reading-rename", "edit-rename",
        "rename-of-two-links", "rename-of-two-links-without-renameat2", "rename-without-proc"])
def test_each_descriptor_is_closed_exactly_once(request, files_dir, tmp_path, kit_child,
                                                checked_close, write_kit, kit_rows, way, fault,
                                                said):
    # A second close could close a descriptor that another thread has just opened.
    path = files_dir / "LUMO_Demo.csv"
    base = None
    with contextlib.ExitStack() as stack:
        if way in RENAMED_KITS:
            name, links, where = RENAMED_KITS[way]
            path = write_kit(name, kit_rows(name=name, kind=1))
            if links == 2:
                os.link(path, tmp_path / "second name")
            if where == "renameat2 refused":
                base = request.getfixturevalue("failing_renameat2")(errno.EINVAL)
            elif where == "without /proc":
                base = request.getfixturevalue("without_proc_fd")()
        elif way == "a FIFO":
            os.mkfifo(path)
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            stack.callback(os.close, reader)
        elif way != "created":
            path.write_bytes(b"old kit\r\n")
        if way == "in place":
            os.link(path, tmp_path / "second name")
        if way == "under a lease":
            stack.enter_context(lease_held(path, "once"))
        done = kit_child(CLOSES_CHECKED + fault + CLOSES_CHECKED_SAVE,
                         env=checked_close(tmp_path / "bad closes", base=base))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [said, [], True]
    if way in RENAMED_KITS:  # and the rename was made
        renamed_kit(files_dir, "New" if fault == EDIT_RENAME else "Demo")


# --- Kit renames without /proc ------------------------------------------------------------------

@pytest.mark.parametrize("rename, file", [
    (READING_RENAME, "one link"), (EDIT_RENAME, "one link"), (READING_RENAME, "two links"),
    (READING_RENAME, "symbolic link"), (EDIT_RENAME, "symbolic link"),
], ids=["reading", "edit", "reading-two-links", "reading-symbolic-link", "edit-symbolic-link"])
def test_without_proc_a_rename_rewrites_the_moved_file_by_its_name(
        files_dir, tmp_path, kit_child, without_proc_fd, write_kit, kit_rows, kit_text, rename,
        file):
    # The moved file (or, of two links, the file of its own; of a symbolic link, the file it
    # names, which the link's new name is followed to again) is opened by its new name again and
    # checked: it ends holding the new name row and the kit's values, the other link the old text.
    edit = rename == EDIT_RENAME
    name = STAMPED if edit else "Demo"
    path = write_kit(name, kit_rows(name=name, kind=1))
    old_text = path.read_bytes()
    target = tmp_path / "kit.csv"
    if file == "two links":
        os.link(path, tmp_path / "second name")
    if file == "symbolic link":
        os.rename(path, target)
        path.symlink_to(target)
    done = kit_child(rename + "print(act().RetCode.name)\n", env=without_proc_fd())
    assert (done.returncode, done.stdout) == (0, "OK\n"), done.stderr
    new, kit = renamed_kit(files_dir, "New" if edit else "Demo")
    offsets = ("1", "2", "3", "4") if edit else ("0", "5", "15", "10")
    assert new.read_bytes() == kit_text(kit_rows(name=kit, kind=1, offsets=offsets)).encode()
    if file == "two links":
        assert (tmp_path / "second name").read_bytes() == old_text
        assert new.stat().st_nlink == 1
    if file == "symbolic link":  # the link moved, the file it names was rewritten
        assert os.readlink(new) == str(target) and target.stat().st_nlink == 1


# Right after the rename's move, at the directory's sync, "another process" saves its own file at
# the new name without taking any lock: a kit of that name, TX offsets 7 (the rows after the name
# row as the argument). Prints the outcome, the table and that file (name, kit, text).
SAVED_OVER_AFTER_THE_MOVE = r"""
prefix, rest = sys.argv[1:]
real_open = os.open
theirs = []

def open_after_a_save(path, flags, *args, **kwargs):
    if not theirs and flags & os.O_DIRECTORY:
        [name] = [name for name in os.listdir(path) if name.startswith(prefix)]
        kit = name[len("LUMO_"):-len(".csv")]
        text = "LUMO_NAME,%s\r\n%s" % (kit, rest)
        part = os.path.join(path, "theirs.part")
        with open(part, "w", newline="") as f:
            f.write(text)
        os.rename(part, os.path.join(path, name))
        theirs.append([name, kit, text])
    return real_open(path, flags, *args, **kwargs)

os.open = open_after_a_save
ret = act()
os.open = real_open
print(json.dumps([ret.RetCode.name, ret.RetMsg, list(manager._LumoTable), theirs]))
"""


@pytest.mark.parametrize("rename", [READING_RENAME, EDIT_RENAME], ids=["reading", "edit"])
@pytest.mark.parametrize("proc", ["with /proc", "without /proc"])
def test_a_rename_never_writes_a_file_saved_at_the_new_name_after_the_move(
        files_dir, kit_child, without_proc_fd, write_kit, kit_rows, kit_text, rename, proc):
    # The new name no longer leads to the file moved there: that file is left as it is, and the
    # rename ends as for a kit moved away (a reading lists the other file's kit, an edit fails).
    edit = rename == EDIT_RENAME
    name = STAMPED if edit else "Demo"
    write_kit(name, kit_rows(name=name, kind=1))
    rest = kit_text(kit_rows(name=None, kind=1, offsets=(7, 7, 7, 7)))
    prefix = "LUMO_New_" if edit else "LUMO_Demo_"
    env = without_proc_fd() if proc == "without /proc" else None
    done = kit_child(rename + SAVED_OVER_AFTER_THE_MOVE, prefix, rest, env=env)
    assert done.returncode == 0, done.stderr
    code, message, table, theirs = json.loads(done.stdout)
    [(file_name, kit, text)] = theirs
    assert os.listdir(files_dir) == [file_name]
    assert (files_dir / file_name).read_bytes() == text.encode()
    if edit:
        assert (code, message, table) == (KIT_FAILED[0].name, KIT_FAILED[1], [])
    else:
        assert (code, table) == ("OK", [kit])


# --- Failed directory syncs -------------------------------------------------------------------

@pytest.fixture
def failing_dir_sync(monkeypatch):
    """failing_dir_sync(nth, how) fails the nth directory sync: "fsync" with EIO from os.fsync
    of the directory, "open" with EMFILE from os.open of it."""
    def install(nth, how):
        real = getattr(os, how)
        count = []

        def failing(*args, **kwargs):
            if how == "fsync":
                of_dir = stat.S_ISDIR(os.fstat(args[0]).st_mode)
            else:
                of_dir = args[1] & os.O_DIRECTORY
            if of_dir:
                count.append(1)
                if len(count) == nth:
                    error = errno.EIO if how == "fsync" else errno.EMFILE
                    raise OSError(error, os.strerror(error))
            return real(*args, **kwargs)
        monkeypatch.setattr(os, how, failing)
    return install


@pytest.mark.parametrize("how", ["fsync", "open"])
@pytest.mark.parametrize("existing", [True, False])
def test_a_save_whose_directory_sync_fails_is_reported_and_kept(kits, files_dir,
                                                                failing_dir_sync, existing, how,
                                                                saved_kit):
    path = files_dir / "LUMO_Demo.csv"
    if existing:
        path.write_bytes(b"old kit\r\n")
    failing_dir_sync(1, how)
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    assert saved_kit(path.read_bytes()) and os.listdir(files_dir) == [path.name]
