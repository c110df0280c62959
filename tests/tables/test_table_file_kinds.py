"""What a table reading opens: a calibration table (CSV, or its JSON twin read raw), the
delta-frequency table and a beam table are read only from regular files. Whatever else stands at
the name (a FIFO, a directory, a terminal, a link to one, a name changed after it was looked at)
fails the reading as a file that cannot be read fails it, at once, naming the file; no reading
waits for ever on another's lease, and none takes a terminal as its controlling one."""
import errno
import json
import os
import stat
import subprocess
import sys

import pytest

# How each kind of reading reports a file it cannot read (a file of mode 000, read by another
# user): a failure record with the error logged, or the host's OSError raised to the caller.
UNREADABLE = {
    "calibration": ["ERROR_BF_CALI_PARSE", "parse exception"],
    "calibration JSON": ["raised", None],
    "delta": ["ERROR", "Exception while delta csv parsing"],
    "beam": ["ERROR_BF_BEAM", "BeamTable loading exception"],
}
LOGGED = {"calibration": ["CaliTbl", "parse exception"],
          "delta": ["UDDeltaTbl", "Exception while delta csv parsing"],
          "beam": ["BeamTbl", "BeamTable loading exception"]}
KINDS = list(UNREADABLE)
READ = ["OK", ""]
LEASE_WAIT = 5  # seconds a reading tries a file under another's lease

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="only root makes a device node")

# Reads one table of the kind argv[1] in a new session of its own (so with no controlling
# terminal) in the current directory, whose "files" is the files directory; prints what it saw
# as JSON on its last line. argv[2]: "nobody" reads as that user (when run as root); "changed"
# hooks the host's os.open so that the table's name (argv[3]), a regular file when looked at, is
# changed just before it is opened: "next" is put in its place. argv[4], if given: a terminal
# whose foreground process group is asked for afterwards.
READER = r"""
import csv, errno, glob, json, logging, os, pathlib, pprint, sys, time
from orvocore.qeldev import QelTableManager as T

kind, how, table = sys.argv[1:4]
os.environ["ORVOCORE_FILES_DIR"] = "files"
os.setsid()
if how == "nobody" and os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
if how == "changed":
    real_open = os.open
    def opening(path, *args, **kwargs):
        if os.fspath(path) == table and os.path.lexists("next"):
            os.unlink(table)
            os.rename("next", table)
        return real_open(path, *args, **kwargs)
    os.open = opening

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)

def terminal():
    # tty_nr in /proc/self/stat: the controlling terminal's device number, 0 for none.
    with open("/proc/self/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[4])

def error(e):
    return [type(e).__name__, getattr(e, "errno", None), getattr(e, "strerror", None),
            getattr(e, "filename", None)]

def read():
    if kind == "calibration":
        return T.CalibrationTableManager("SN", 28, lambda: (2, 1, 4)).parse(28)
    if kind == "calibration JSON":
        return T.CalibrationTableManager("SN", 28, lambda: (2, 1, 4)).parseRawJson()
    if kind == "delta":
        return T.UDDeltaFreqTableManager("SN").parse()
    manager = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None)
    ret = manager._load(28.0)
    assert (manager._BeamTable is None) == (ret.RetCode.name != "OK")
    return ret

seen = {"terminal before": terminal()}
descriptors = set(os.listdir("/proc/self/fd"))
start = time.monotonic()
try:
    ret = read()
    seen["outcome"] = [ret.RetCode.name, ret.RetMsg]
except Exception as e:  # the raw JSON reading lets the error through
    seen["outcome"] = ["raised", None]
    seen["error"] = error(e)
seen["seconds"] = time.monotonic() - start
seen["descriptors left"] = sorted(set(os.listdir("/proc/self/fd")) - descriptors)
seen["logged"] = [[r.name, r.getMessage()] for r in records if r.levelno >= logging.ERROR]
if records and records[-1].exc_info:
    seen["error"] = error(records[-1].exc_info[1])
seen["terminal after"] = terminal()
if len(sys.argv) > 4:
    fd = os.open(sys.argv[4], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        # Told only to a process whose controlling terminal it is (ENOTTY for any other).
        seen["terminal's foreground"] = os.tcgetpgrp(fd)
    except OSError as e:
        seen["terminal's foreground"] = errno.errorcode[e.errno]
    os.close(fd)
print(json.dumps(seen))
"""


@pytest.fixture
def table(files_dir, beam_file, cali_lines, tmp_path):
    """table(kind) -> the path of that kind's table (relative to tmp_path, where the reader
    runs); table.write(kind) writes a good one there."""
    paths = {"calibration": files_dir / "SN_28GHz.csv",
             "calibration JSON": files_dir / "SN_28GHz.json",
             "delta": files_dir / "SN.csv",
             "beam": beam_file()}
    beam_file().parent.mkdir()

    def path(kind):
        return os.path.relpath(str(paths[kind]), str(tmp_path))

    def write(kind, at=None):
        texts = {"calibration": "\n".join(cali_lines()) + "\n",
                 "calibration JSON": '{"VER": "2.1.0"}',
                 "delta": "SN\n500000\n",
                 "beam": json.dumps({"VERSION": "v2.0.0", "SN": "S", "DEV_TYPE": 9,
                                     "FREQ": 28.0, "LUMO_NAME": "", "TX": {}, "RX": {}})}
        target = tmp_path / (at or path(kind))
        target.write_text(texts[kind])
        return target

    path.write = write
    return path


@pytest.fixture
def read_table(tmp_path):
    """read_table(kind, table, how="", terminal=None, timeout=60) runs READER in tmp_path and
    returns what it saw; a reading that blocks fails the test when `timeout` passes."""
    def run(kind, table, how="", terminal=None, timeout=60):
        args = [sys.executable, "-c", READER, kind, how, table]
        if terminal is not None:
            args.append(str(terminal))
        try:
            done = subprocess.run(args, cwd=str(tmp_path), capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail("the %s reading still blocked after %d s" % (kind, timeout))
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.splitlines()[-1])  # the raw JSON reading prints its table
    return run


def failed_as_unreadable(seen, kind, error):
    """The reading failed as one of a file it cannot read, with `error` (type, errno, text,
    file name) logged with its traceback or raised, and left no descriptor open."""
    assert seen["outcome"] == UNREADABLE[kind]
    assert seen["logged"] == ([LOGGED[kind]] if kind in LOGGED else [])
    assert seen["error"] == error
    assert seen["descriptors left"] == []
    assert seen["terminal before"] == seen["terminal after"] == 0


def not_regular(path):
    return ["OSError", errno.EINVAL, "not a regular file", path]


@pytest.fixture
def terminal():
    """The slave of a new pseudo-terminal pair, a terminal nobody has as its controlling one
    (the kernel opens it only by its own name in /dev/pts, not through a node made elsewhere).
    Input waits on it (a line, then the end of input), so that a reading that opened it would
    come to an end rather than block."""
    master, slave = os.openpty()
    os.write(master, b"END\n\x04")
    yield os.ttyname(slave)
    os.close(master)
    os.close(slave)


def device_node(path):
    if os.statvfs(str(path.parent)).f_flag & os.ST_NODEV:
        pytest.skip("the test directory is on a nodev mount, where no device node opens")
    os.mknod(str(path), stat.S_IFCHR | 0o600, os.makedev(1, 3))  # a null device of its own


# What a test puts at a table's name.
NOT_REGULAR = {
    "FIFO": os.mkfifo,
    "directory": os.mkdir,
    "device node": device_node,
    "link to a FIFO": lambda path: (os.mkfifo(str(path.parent.parent / "elsewhere")),
                                    os.symlink(str(path.parent.parent / "elsewhere"), str(path))),
    "link to a directory": lambda path: os.symlink(str(path.parent), str(path)),
}


@pytest.mark.parametrize("kind", KINDS)
def test_a_table_that_cannot_be_read_fails_so(table, read_table, tmp_path, kind):
    # What the other tests hold a reading to: a regular table reads, also behind a link, and the
    # same file without the right to read it gives the kind's failure, naming the file.
    path = table(kind)
    table.write(kind, at="real")
    os.symlink(str(tmp_path / "real"), str(tmp_path / path))
    assert read_table(kind, path)["outcome"] == READ
    os.unlink(str(tmp_path / path))
    table.write(kind).chmod(0)
    for directory in (tmp_path, tmp_path / "files", (tmp_path / path).parent):
        directory.chmod(0o755)  # the other user may look at it, not read it
    failed_as_unreadable(read_table(kind, path, "nobody"), kind,
                         ["PermissionError", errno.EACCES, "Permission denied", path])


@pytest.mark.parametrize("node", [pytest.param(node, marks=needs_root) if node == "device node"
                                  else node for node in NOT_REGULAR])
@pytest.mark.parametrize("kind", KINDS)
def test_what_is_not_a_regular_file_fails_as_unreadable_at_once(table, read_table, tmp_path,
                                                                  kind, node):
    # Anyone who may write the files directory can put these there: a FIFO without a writer
    # would block the reading for ever. The file is refused before anything is opened.
    path = table(kind)
    NOT_REGULAR[node](tmp_path / path)
    seen = read_table(kind, path)
    failed_as_unreadable(seen, kind, not_regular(path))
    assert seen["seconds"] < LEASE_WAIT  # nothing waited for


@pytest.mark.parametrize("node", ["FIFO", "directory"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_name_changed_after_the_look_is_not_read(table, read_table, tmp_path, kind, node):
    # The look finds a regular file; what the name leads to when opened is opened without
    # blocking, and refused unless it is a regular file.
    path = table(kind)
    (tmp_path / path).write_text("decoy")
    NOT_REGULAR[node](tmp_path / "next")
    seen = read_table(kind, path, "changed")
    assert not os.path.lexists(str(tmp_path / "next"))  # the name was changed
    failed_as_unreadable(seen, kind, not_regular(path))
    assert seen["seconds"] < LEASE_WAIT


@pytest.mark.parametrize("kind", KINDS)
def test_a_table_saved_between_the_look_and_the_open_is_read_anew(table, read_table, tmp_path,
                                                                  kind):
    # A save renames a new file over the name: that file is the table now, looked at and read.
    path = table(kind)
    (tmp_path / path).write_text("not a table")
    table.write(kind, at="next")
    seen = read_table(kind, path, "changed")
    assert not os.path.lexists(str(tmp_path / "next"))
    assert seen["outcome"] == READ and seen["descriptors left"] == []


@pytest.mark.parametrize("how", ["", "changed"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_reading_never_takes_a_terminal(table, read_table, terminal, tmp_path, kind, how):
    # A terminal linked in as a table, read by a process with no controlling terminal, would
    # become its controlling terminal: the process would get the terminal's signals and keep it
    # from its owner. "changed": the look finds a regular file, so the terminal itself is opened.
    path = table(kind)
    os.symlink(terminal, str(tmp_path / ("next" if how == "changed" else path)))
    if how == "changed":
        (tmp_path / path).write_text("decoy")
    seen = read_table(kind, path, how, terminal=terminal)
    assert not os.path.lexists(str(tmp_path / "next"))
    assert seen["terminal after"] == 0 and seen["terminal's foreground"] == "ENOTTY"
    failed_as_unreadable(seen, kind, not_regular(path))


def lease_break_time():
    try:
        with open("/proc/sys/fs/lease-break-time") as f:
            return int(f.read())
    except OSError:
        return None


# Holds a write lease of argv[1] until a reading breaks it; then "lets go" releases it at once,
# "never" keeps it until the test ends the holder.
WRITE_LEASE_HOLDER = r"""
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDWR)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGIO])
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
except OSError as e:
    print("refused:", e.strerror, flush=True)
    sys.exit()
print("holding", flush=True)
if signal.sigtimedwait([signal.SIGIO], 60) is None:
    sys.exit("no lease break came")
if sys.argv[2] == "never":
    sys.stdin.read()
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
"""


@pytest.mark.skipif((lease_break_time() or 0) <= 2 * LEASE_WAIT,
                    reason="the kernel breaks a lease before a reading gives up")
@pytest.mark.parametrize("holding", ["lets go", "never"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_write_lease_costs_a_reading_a_few_seconds_at_most(table, read_table, tmp_path, kind,
                                                               holding):
    path = table(kind)
    table.write(kind)
    holder = subprocess.Popen([sys.executable, "-c", WRITE_LEASE_HOLDER, path, holding],
                              cwd=str(tmp_path), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        said = holder.stdout.readline()
        if said.startswith("refused:"):
            pytest.skip("a write lease is refused here: " + said[len("refused:"):].strip())
        assert said == "holding\n", holder.stderr.read()
        seen = read_table(kind, path, timeout=2 * lease_break_time())
    finally:
        holder.kill()
        holder.communicate()
    if holding == "lets go":
        assert seen["outcome"] == READ
        return
    failed_as_unreadable(seen, kind, ["BlockingIOError", errno.EWOULDBLOCK,
                                      "under a lease, still after 5 s", path])
    assert LEASE_WAIT <= seen["seconds"] < 2 * LEASE_WAIT
