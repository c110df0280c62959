"""Fixtures of the calibration-manager tests: CSV tables built in the files directory and a
scripted remote calibration database behind a fake orvocore.db.QelDBQueryer."""
import copy
import datetime
import fcntl
import json
import os
import queue
import select
import shutil
import subprocess
import sys
import threading
import time

import pytest

MODES = ("TX", "RX")
COM_STEPS = {"COM_1": ("10.5", "2.0"), "COM_2": ("6.0", "-3.5"), "COM_3": ("12.0", "5.0")}


def _lines(sn="SN", fcenter="28", ver="2.1.0", layout=(2, 1, 4), end=True):
    """A complete calibration table; values depend on IC group, mode and channel so that a
    test can tell them apart. Group g (from 1) of the chain is read under BOARD_g."""
    boards, ics, channels = layout
    groups = boards * ics
    n = boards * ics * channels
    out = ["VER,%s" % ver, "REALVER,%s-r1" % ver, "SN,%s" % sn, "FCENTER,%s" % fcenter,
           "DR,-10,5,-9.5,6",
           "OFFSET_TX," + ",".join(str(v) for v in range(n)),
           "OFFSET_RX," + ",".join(str(100 + v) for v in range(n))]
    for g in range(1, groups + 1):
        out += ["COMDR,TX,x,%d,x,%d,%d,," % (g, -5 - g, 10 + g),
                "COMDR,RX,x,%d,x,%d,%d" % (g, -4 - g, 9 + g),
                "ELEDR,TX,x,%d,x,%d" % (g, 7 + g),
                "ELEDR,RX,x,%d,x,%d" % (g, 4 + g),
                "TEMPADC,x,%d,x,3%d" % (g, g),
                "TC,x,%d,x,%d,%d,%d,%d" % (g, g, 3, 2, 10 + g)]
        for mode in MODES:
            for com, (high, low) in COM_STEPS.items():
                out.append("COMSTEPDR,%s,x,%d,x,x,%s,x,%s,x,%s" % (mode, g, com[4:], high, low))
            for com in ("1", "2"):
                for ch in range(1, channels + 1):
                    out.append("DATA,%s,x,%d,x,1,x,%d,x,x,2.5,x,%d,x,%s,x,%d,%d,x,%s,%s"
                               % (mode, g, ch, 90 * (ch - 1), com, g, ch, 0.5 * ch, -0.5 * ch))
    if end:
        out.append("END")
    return out


@pytest.fixture
def cali_lines():
    """cali_lines(sn=, fcenter=, ver=, layout=, end=) -> list of CSV lines."""
    return _lines


@pytest.fixture
def write_cali(files_dir):
    """write_cali(lines, name="SN_28GHz.csv") writes a table into the files directory."""
    def write(lines, name="SN_28GHz.csv", newline="\n"):
        path = files_dir / name
        path.write_bytes((newline.join(lines) + newline).encode("utf-8"))
        return path
    return write


class FakeServer:
    """Answers like the calibration database: each query key gets values[(category, key)]."""

    def __init__(self):
        self.values = {}
        self.freq_list = [27.5, 28.0]
        self.calls = []       # (deep copy of the request, queryCmd)
        self.table_names = []
        self._failures = []   # replies to give instead of answers, one per call

    def respond_next(self, reply, times=1):
        """The next calls get `reply` (a text or a reply dictionary) instead of answers."""
        self._failures += [reply] * times

    def fail_next(self, times=1):
        self.respond_next({"code": 7, "message": "db down"}, times)

    def answer(self, payload):
        return {key: self.values.get((payload["category"], key)) for key in payload["query"]}

    def load_table(self, table):
        """Serves a parsed calibration table the way the database keys it."""
        self.values[("GENERAL", "VER")] = table["VER"]
        self.values[("GENERAL", "DR")] = table["DR"]
        for mode, pair in table["DR"].items():
            self.values[("GENERAL", "DR." + mode)] = pair
        for board, modes in table.items():
            if not board.startswith("BOARD_"):
                continue
            for mode, arm in modes.items():
                for name, value in arm.items():
                    if not name.startswith("DATA_CHIP_"):
                        self.values[(board, mode + "." + name)] = value
                        continue
                    for com, records in value.items():
                        for key, record in records.items():
                            self.values[(board, ".".join([mode, name, com, key]))] = record

    def receive(self, request, queryCmd=None):
        self.calls.append((copy.deepcopy(request), queryCmd))
        if self._failures:
            return self._failures.pop(0)
        if queryCmd == "getMultiData":
            return {"code": 0, "data": {k: self.answer(p) for k, p in request.items()}}
        if queryCmd == "getFreqList":
            return {"code": 0, "data": list(self.freq_list)}
        return {"code": 0, "data": self.answer(request)}

    def sent(self):
        """Per request sent: (command, [(category, query keys), ...])."""
        out = []
        for request, cmd in self.calls:
            if cmd == "getMultiData":
                out.append((cmd, [(p["category"], p["query"]) for p in request.values()]))
            elif cmd is None:
                out.append((cmd, [(request["category"], request["query"])]))
            else:
                out.append((cmd, []))
        return out


@pytest.fixture
def fake_db(install_db_client):
    """A scripted server behind a fake orvocore.db.QelDBQueryer module."""
    server = FakeServer()
    install_db_client(server)
    return server


@pytest.fixture
def file_manager(write_cali, cali_lines):
    """file_manager(layout) -> a file-mode manager of "SN" that has parsed its 28 GHz table."""
    def make(layout=(2, 1, 4)):
        from orvocore.qeldev import QelTableManager as T
        write_cali(cali_lines(layout=layout))
        manager = T.CalibrationTableManager("SN", 28, lambda: layout)
        assert manager.parse(28).RetMsg == ""
        return manager
    return make


@pytest.fixture
def web_manager(fake_db, file_manager):
    """web_manager(layout) -> (web-mode manager, file-mode manager whose table the server holds)."""
    def make(layout=(2, 1, 4)):
        from orvocore.qeldev import QelTableManager as T
        reference = file_manager(layout)
        fake_db.load_table(reference._CaliTable)
        return T.CalibrationTableManager("SN", 28, lambda: layout, is_web_mode=True), reference
    return make


# --- Antenna-kit manager ------------------------------------------------------------------------

KIT_DEV = 7
STAMPED = "Demo_2024030514070987+0800"


def _kit_rows(name=STAMPED, dev=KIT_DEV, kind=1, spacing=("5.0", "5.0"), steer=("-45.0", "45.0"),
             offsets=("0", "5", "15", "10")):
    """The rows of a kit file as the writer lays them out; a None name, dev or kind leaves its
    row out."""
    rows = [("LUMO_NAME", name), ("DEV_TYPE", dev), ("TYPE", kind), ("SPACING",) + tuple(spacing),
            ("STEERING_H",) + tuple(steer), ("STEERING_V",) + tuple(steer),
            ("OFFSET_TX",) + tuple(offsets), ("OFFSET_RX",) + tuple(offsets)]
    return [row for row in rows if row[1] is not None]


@pytest.fixture
def kit_rows():
    """kit_rows(name=, dev=, kind=, spacing=, steer=, offsets=) -> rows of a kit file."""
    return _kit_rows


def _kit_text(rows):
    return "".join(",".join(str(cell) for cell in row) + "\r\n" for row in rows)


@pytest.fixture
def kit_text():
    """kit_text(rows) -> the text of a kit file of those rows (joined with commas and CRLF,
    unquoted)."""
    return _kit_text


@pytest.fixture
def write_kit(files_dir):
    """write_kit(file_stem, rows or text) writes files/LUMO_<file_stem>.csv (rows as kit_text
    joins them) and returns its path."""
    def write(stem, rows=None):
        text = rows if isinstance(rows, str) else _kit_text(rows or _kit_rows())
        path = files_dir / ("LUMO_%s.csv" % stem)
        path.write_bytes(text.encode("utf-8"))
        return path
    return write


@pytest.fixture
def coming_stamps():
    """coming_stamps(count) -> the stamps of `count` hundredths of a second in a row, from just
    before now, in the local zone, as a custom kit name carries them."""
    def stamps(count):
        start = int(time.time() * 100) - 1
        out = []
        for hundredths in range(start, start + count):
            moment = datetime.datetime.fromtimestamp(hundredths // 100).astimezone()
            out.append(moment.strftime("%Y%m%d%H%M%S") + "%02d" % (hundredths % 100)
                       + moment.strftime("%z"))
        return out
    return stamps


@pytest.fixture
def kit_manager(files_dir):
    """kit_manager(**overrides) -> a file-mode LumoTableManager of device type 7, 4 channels."""
    def make(**overrides):
        from orvocore.qeldev import QelTableManager as T
        arguments = dict(devtype=KIT_DEV, total_ch=4, support_dev=[KIT_DEV])
        arguments.update(overrides)
        return T.LumoTableManager(**arguments)
    return make


# --- Beam-pattern manager -------------------------------------------------------------------

class BeamChecks:
    """The owner's beam check and IC gain check. Both record their calls; the beam check
    accepts with `accept` (default: the values asked for) unless `beam_ret` is set, the IC gain
    check refuses the group indexes in `refuse` and raises for those in `raise_at`."""

    def __init__(self):
        self.beam_calls, self.ic_calls = [], []
        self.accept = None
        self.beam_ret = None
        self.refuse, self.raise_at = set(), set()

    def beam(self, *args):
        from orvocore.QelUtils import RetType
        self.beam_calls.append(args)
        if self.beam_ret is not None:
            return self.beam_ret
        return RetType(data=self.accept if self.accept is not None else tuple(args[1:4]))

    def ic(self, *args):
        from orvocore.QelPublic import RetCode
        from orvocore.QelUtils import RetType
        self.ic_calls.append(args)
        if args[1] in self.raise_at:
            raise RuntimeError("IC check broke")
        return RetType(RetCode.ERROR, "no") if args[1] in self.refuse else RetType()


def beam_ranges(layout):
    """DR, COMDR and ELEDR as the calibration manager hands them out; each group's values differ
    so that a test can tell which entry was read."""
    groups = layout[0] * layout[1]
    dr = {"TX": [-10, -5], "RX": [-12, -6]}
    com = [[[-9.5 - g, -2.0 + g] for g in range(groups)],
           [[-8.5 - g, -1.0 + g] for g in range(groups)]]
    ele = [[7.0 + g for g in range(groups)], [4.0 + g for g in range(groups)]]
    return dr, com, ele


@pytest.fixture
def beam_manager(files_dir):
    """beam_manager(layout=(4, 1, 4), num_beam=8, sn="S", freq=28.0, lumo="", load=True, web=False)
    -> (manager, checks): a manager with the gain ranges of `beam_ranges`, loaded (a default
    table generated in the files directory) unless load is false."""
    def make(layout=(4, 1, 4), num_beam=8, sn="S", freq=28.0, lumo="", load=True, web=False):
        from orvocore.QelPublic import RetCode
        from orvocore.qeldev import QelTableManager as T
        checks = BeamChecks()
        manager = T.BeamPatternTableManager(sn, 9, num_beam, layout, (checks.beam, checks.ic),
                                            web)
        manager._updateFreq(freq, *beam_ranges(layout))
        if load:
            assert manager._load(freq, lumo).RetCode is RetCode.OK
        return manager, checks
    return make


@pytest.fixture
def beam_file(files_dir):
    """beam_file(sn="S", freq="28", lumo="") -> path of that beam table file."""
    def path(sn="S", freq="28", lumo=""):
        kit = "_" + lumo if lumo else ""
        return files_dir / "BeamTable" / ("Beam_Configuration_%s_%sGHz%s.json" % (sn, freq, kit))
    return path


# --- Another user's process -------------------------------------------------------------------

# Defines, in a child process's script (and in this process, for on_lock_refused):
# on_refused_lock(action): from then on, the first attempt at a lock through the host's fcntl.flock
# that is refused (another holds the lock; the package polls without blocking) calls `action`
# first, then fails as it would: the process is then waiting for the lock.
# say_when_waiting(then=None): that action prints "waiting", then calls `then`.
SAYS_WHEN_WAITING = r"""
def on_refused_lock(action):
    import fcntl
    real, refused = fcntl.flock, []
    def flock(fd, operation):
        try:
            return real(fd, operation)
        except BlockingIOError:
            if not refused:
                refused.append(True)
                action()
            raise
    fcntl.flock = flock

def say_when_waiting(then=None):
    def say():
        print("waiting", flush=True)
        if then is not None:
            then()
    on_refused_lock(say)
"""


@pytest.fixture
def saying_when_waiting():
    """saying_when_waiting(script) -> `script` with say_when_waiting() defined before it (the
    scripts of kit_child and other_user have it already)."""
    return lambda script: SAYS_WHEN_WAITING + script


def _child_start(offsets):
    """The start of a child process's script: imports, say_when_waiting(), and kits(offsets) a
    manager holding the "Demo" kit (TX offsets `offsets` by default)."""
    return SAYS_WHEN_WAITING + r"""
import errno, fcntl, json, os, sys
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

def kits(offsets=%r):
    m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
    m._LumoTable["Demo"] = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0],
                            "STEERING_H": [-45.0, 45.0], "STEERING_V": [-45.0, 45.0],
                            "OFFSET_TX": list(offsets), "OFFSET_RX": [0, 5, 15, 10]}
    return m
""" % (offsets,)


KIT_CHILD = _child_start((1, 2, 3, 4))


@pytest.fixture
def kit_child():
    """kit_child(body, *args, before=(), env=None) runs KIT_CHILD + body in a new Python
    (started through the command `before`, if any) and returns the finished process;
    kit_child.script(body) is that script."""
    def run(body, *args, before=(), env=None):
        return subprocess.run(list(before) + [sys.executable, "-c", KIT_CHILD + body] +
                              list(args), capture_output=True, text=True, timeout=120, env=env)

    run.script = lambda body: KIT_CHILD + body
    return run


# The child does its imports and a save of each kind (create, replace, in place) as the suite's
# user, so that nothing is read from a place the other user cannot reach; a root child then drops
# to "nobody". From then on it works in its current directory with relative paths, runs the body
# and prints what the body puts in `seen` as JSON.
OTHER_USER_PRELUDE = _child_start((9, 9, 9, 9)) + r"""
def outcome(ret):
    return [int(ret.RetCode), ret.RetMsg]

os.chdir(sys.argv[1])
os.environ["ORVOCORE_FILES_DIR"] = os.path.abspath("warm-up")
os.mkdir("warm-up")
for _ in range(2):
    assert kits().saveLumoFile("Demo").RetCode is RetCode.OK
os.link("warm-up/LUMO_Demo.csv", "warm-up/second name")
assert kits().saveLumoFile("Demo").RetCode is RetCode.OK
T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7]).getLumoList()
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
seen = {}
"""


def _other_user_script(body):
    return OTHER_USER_PRELUDE + body + "\nprint(json.dumps(dict(seen, user=os.geteuid())))\n"


def _seen_by_other_user(returncode, stdout, stderr):
    assert returncode == 0, stderr
    seen = json.loads(stdout.splitlines()[-1])
    assert seen.pop("user") != 0
    return seen


@pytest.fixture
def other_user(tmp_path):
    """other_user(body) runs `body` (Python, after OTHER_USER_PRELUDE) in a child process as
    "nobody" when the suite runs as root, in tmp_path/"work" (world-writable, for the test to
    fill first); returns the child's `seen`.
    other_user.start(body, *args) starts that child instead (its sys.argv[2:] being `args`), with
    its input and output as text pipes, for the test to talk to it line by line;
    other_user.finish(child) closes its input, waits for its end and returns its `seen` (the last
    line it printed). A child still running when the test ends is killed."""
    work = tmp_path / "work"
    work.mkdir()
    work.chmod(0o777)
    started = []

    def run(body):
        done = subprocess.run([sys.executable, "-c", _other_user_script(body), str(work)],
                              capture_output=True, text=True, timeout=120)
        return _seen_by_other_user(done.returncode, done.stdout, done.stderr)

    def start(body, *args):
        child = subprocess.Popen(
            [sys.executable, "-c", _other_user_script(body), str(work)] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(child)
        return child

    def finish(child):
        child.stdin.close()
        lines = iter(lambda: _next_line(child, 120), "")
        stdout = "".join(lines)  # through the pipe's buffer, which may hold lines already
        child.wait(timeout=120)
        return _seen_by_other_user(child.returncode, stdout, child.stderr.read())

    run.work = work
    run.start = start
    run.finish = finish
    yield run
    for child in started:
        if child.poll() is None:
            child.kill()
        child.wait()
        for pipe in (child.stdin, child.stdout, child.stderr):
            pipe.close()


def _next_line(process, seconds=60):
    """The next line that `process` prints. `seconds` is a safety net only: the test fails when
    no line comes by then."""
    lines = queue.Queue()
    threading.Thread(target=lambda: lines.put(process.stdout.readline()), daemon=True).start()
    try:
        return lines.get(timeout=seconds)
    except queue.Empty:
        pytest.fail("no line from the child within %d s" % seconds)


@pytest.fixture
def next_line():
    """next_line(process, seconds=60) -> the next line that the child `process` prints (its
    stdout a text pipe); the test fails when none comes within `seconds`, a safety net only."""
    return _next_line


@pytest.fixture
def children():
    """A list of the test's child processes, killed (stopped ones too) when it ends."""
    started = []
    yield started
    for child in started:
        child.kill()
        child.wait()


# --- File systems that lack a call, stood in for by a preloaded library -------------------------

RENAMEAT2_STAND_IN = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

/* Every renameat2 fails with the errno that ORVO_TEST_RENAMEAT2_ERRNO gives. */
int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
              unsigned int flags) {
    (void)olddirfd, (void)oldpath, (void)newdirfd, (void)newpath, (void)flags;
    errno = atoi(getenv("ORVO_TEST_RENAMEAT2_ERRNO"));
    return -1;
}
"""

FALLOCATE_STAND_IN = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

/* ORVO_TEST_FALLOCATE_ERRNO: EOPNOTSUPP stands for a file system without fallocate, where glibc's
   posix_fallocate falls back to reading through the descriptor (EBADF when it is write-only).
   Any other errno: the space is reserved, then the call fails with it, as one cut short would;
   EINTR comes with a SIGINT, as an interrupted call does, and only once: the call made again
   completes, so a process that lets SIGINT pass goes on rather than spins. */
static int wanted(void) { return atoi(getenv("ORVO_TEST_FALLOCATE_ERRNO")); }

static int interrupted;

/* The reservation itself: 0 or an errno. */
static int reserve(int fd, int mode, off_t offset, off_t length) {
    int error = wanted();
    if (error == EOPNOTSUPP) return error;
    if (syscall(SYS_fallocate, fd, mode, offset, length) != 0) return errno;
    if (error == EINTR) {
        if (interrupted++) return 0;
        raise(SIGINT);
    }
    return error;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    int error = reserve(fd, mode, offset, length);
    errno = error;
    return error ? -1 : 0;
}

int fallocate64(int fd, int mode, off_t offset, off_t length) {
    return fallocate(fd, mode, offset, length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    if (wanted() == EOPNOTSUPP) /* glibc's fallback, which reads the file's blocks */
        return (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY ? EBADF : 0;
    return reserve(fd, 0, offset, length);
}

int posix_fallocate64(int fd, off_t offset, off_t length) {
    return posix_fallocate(fd, offset, length);
}
"""


CLOSE_STAND_IN = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* Each close is the system call itself; one of a descriptor that is not open (EBADF) appends its
   number as a line to the file that ORVO_TEST_BAD_CLOSES names. */
int close(int fd) {
    long result = syscall(SYS_close, fd);
    if (result != 0 && errno == EBADF) {
        char line[32];
        int length = snprintf(line, sizeof line, "%d\n", fd);
        int log = open(getenv("ORVO_TEST_BAD_CLOSES"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                       0600);
        if (log >= 0) {
            ssize_t written = write(log, line, length);
            (void)written;
            syscall(SYS_close, log);
        }
        errno = EBADF;
    }
    return (int)result;
}
"""


CHANGING_READS_STAND_IN = r"""
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Every other read that finds the text ORVO_TEST_CHANGING_READS names reads it with its last
   character turned into "9": as a file that another process changes between two reads, its size
   and times the same (a file system whose clock did not tick). */
static ssize_t changed(char *buffer, ssize_t got) {
    static int reads;
    const char *text = getenv("ORVO_TEST_CHANGING_READS");
    size_t length = strlen(text);
    char *found = got > 0 ? memmem(buffer, (size_t)got, text, length) : NULL;
    if (found && reads++ % 2 == 0) found[length - 1] = '9';
    return got;
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
    return changed(buffer, syscall(SYS_pread64, fd, buffer, count, offset));
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
    return pread64(fd, buffer, count, offset);
}
"""


def _preloaded(tmp_path_factory, name, source, variable):
    """environment(value) -> the environment of a child process that runs with the library built
    from `source` preloaded and `variable` set to str(value)."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler on PATH to build a stand-in %s" % name)
    directory = tmp_path_factory.mktemp(name)
    (directory / (name + ".c")).write_text(source)
    library = directory / (name + ".so")
    built = subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library),
                            str(directory / (name + ".c"))], capture_output=True, text=True)
    assert built.returncode == 0, built.stderr

    def environment(value, base=None):
        """`base` (default: this process's environment) with the library preloaded too."""
        env = dict(os.environ if base is None else base)
        # After what is preloaded already (the sanitizers' runtimes come first).
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(library)]))
        env[variable] = str(value)
        return env
    return environment


@pytest.fixture(scope="session")
def failing_renameat2(tmp_path_factory):
    """failing_renameat2(error) -> the environment of a child process in which every renameat2
    fails with `error` (a preloaded library built here)."""
    return _preloaded(tmp_path_factory, "renameat2", RENAMEAT2_STAND_IN,
                      "ORVO_TEST_RENAMEAT2_ERRNO")


@pytest.fixture(scope="session")
def changing_reads(tmp_path_factory):
    """changing_reads(text) -> the environment of a child process in which every other read that
    finds `text` reads it changed, as CHANGING_READS_STAND_IN says."""
    return _preloaded(tmp_path_factory, "changing_reads", CHANGING_READS_STAND_IN,
                      "ORVO_TEST_CHANGING_READS")


@pytest.fixture(scope="session")
def failing_fallocate(tmp_path_factory):
    """failing_fallocate(error) -> the environment of a child process in which fallocate and
    posix_fallocate fail as FALLOCATE_STAND_IN says for `error`."""
    return _preloaded(tmp_path_factory, "fallocate", FALLOCATE_STAND_IN,
                      "ORVO_TEST_FALLOCATE_ERRNO")


@pytest.fixture(scope="session")
def checked_close(tmp_path_factory):
    """checked_close(log) -> the environment of a child process in which every close of a
    descriptor that is not open appends its number to the file `log` (a preloaded library built
    here)."""
    return _preloaded(tmp_path_factory, "close", CLOSE_STAND_IN, "ORVO_TEST_BAD_CLOSES")


LINK_STAND_IN = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

/* Every link and linkat fails with the errno that ORVO_TEST_LINK_ERRNO gives, as on a file system
   without hard links. */
int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    (void)olddirfd, (void)oldpath, (void)newdirfd, (void)newpath, (void)flags;
    errno = atoi(getenv("ORVO_TEST_LINK_ERRNO"));
    return -1;
}

int link(const char *oldpath, const char *newpath) {
    return linkat(0, oldpath, 0, newpath, 0);
}
"""


@pytest.fixture(scope="session")
def failing_link(tmp_path_factory):
    """failing_link(error, base=None) -> the environment (`base` or this process's) of a child
    process in which every link and linkat fails with `error` (a preloaded library built here)."""
    return _preloaded(tmp_path_factory, "link", LINK_STAND_IN, "ORVO_TEST_LINK_ERRNO")


UNLINK_STAND_IN = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The first unlink of a name whose last component starts with ".orvo." (a temporary file) fails
   with the errno that ORVO_TEST_UNLINK_ERRNO gives; every other one is the system call itself. */
static int failed;

static int fails(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    if (failed || strncmp(base, ".orvo.", 6) != 0) return 0;
    failed = 1;
    errno = atoi(getenv("ORVO_TEST_UNLINK_ERRNO"));
    return 1;
}

int unlinkat(int dirfd, const char *path, int flags) {
    if (fails(path)) return -1;
    return (int)syscall(SYS_unlinkat, dirfd, path, flags);
}

int unlink(const char *path) { return unlinkat(AT_FDCWD, path, 0); }
"""


@pytest.fixture(scope="session")
def failing_unlink(tmp_path_factory):
    """failing_unlink(error) -> the environment of a child process in which the first unlink of
    a temporary ".orvo.*" name fails with `error` (a preloaded library built here)."""
    return _preloaded(tmp_path_factory, "unlink", UNLINK_STAND_IN, "ORVO_TEST_UNLINK_ERRNO")


# --- Saving files ---------------------------------------------------------------------------

def _saved_kit(data, offsets=(1, 2, 3, 4)):
    text = data.decode() if isinstance(data, bytes) else data
    return text.startswith("LUMO_NAME,Demo\r\n") and (
        "OFFSET_TX,%s\r\n" % ",".join(map(str, offsets))) in text


@pytest.fixture
def saved_kit():
    """saved_kit(data, offsets=(1, 2, 3, 4)): `data` (bytes or text) is the "Demo" kit as
    saved, its TX offsets `offsets`."""
    return _saved_kit


@pytest.fixture
def kits(kit_manager):
    """A kit manager holding the "Demo" kit, TX offsets 1, 2, 3, 4."""
    manager = kit_manager()
    manager._LumoTable["Demo"] = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0],
                                  "STEERING_H": [-45.0, 45.0], "STEERING_V": [-45.0, 45.0],
                                  "OFFSET_TX": [1, 2, 3, 4], "OFFSET_RX": [0, 5, 15, 10]}
    return manager


@pytest.fixture
def kit_file(files_dir):
    """An old "Demo" kit file, longer than the new one."""
    path = files_dir / "LUMO_Demo.csv"
    path.write_bytes(b"an old kit, longer than the new one\r\n" * 20)
    return path


@pytest.fixture
def linked_kit(files_dir, tmp_path):
    """A kit file behind a link at the kit's name: written in place."""
    real = tmp_path / "kit.csv"
    real.write_bytes(b"old kit\r\n")
    (files_dir / "LUMO_Demo.csv").symlink_to(real)
    return real


# --- Kit renames: a slowed or held move, and a directory lock that another user holds ----------

RENAME_STAND_IN = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Every rename sleeps ORVO_TEST_RENAME_DELAY seconds, then renames. */
int rename(const char *oldpath, const char *newpath) {
    double delay = atof(getenv("ORVO_TEST_RENAME_DELAY"));
    struct timespec left = {(time_t)delay, (long)((delay - (time_t)delay) * 1e9)};
    while (nanosleep(&left, &left) != 0) {
    }
    return renameat(AT_FDCWD, oldpath, AT_FDCWD, newpath);
}
"""


@pytest.fixture(scope="session")
def slow_rename(tmp_path_factory):
    """slow_rename(seconds, base=None) -> the environment (`base` or this process's) of a child
    process in which every libc rename sleeps `seconds` first (a preloaded library built here)."""
    return _preloaded(tmp_path_factory, "rename", RENAME_STAND_IN, "ORVO_TEST_RENAME_DELAY")


GATED_RENAME_STAND_IN = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ORVO_TEST_RENAME_GATE is "<say>:<wait>:<prefix>". Each rename to a name that starts with
   <prefix> writes that name and a newline to the descriptor <say>, then waits for a byte (or the
   end) on the descriptor <wait>; then it renames. Every other rename goes on at once. */
int rename(const char *oldpath, const char *newpath) {
    const char *gate = getenv("ORVO_TEST_RENAME_GATE");
    int say, wait, start = 0;
    if (sscanf(gate, "%d:%d:%n", &say, &wait, &start) == 2 && start > 0 &&
        strncmp(newpath, gate + start, strlen(gate + start)) == 0) {
        char byte;
        dprintf(say, "%s\n", newpath);
        while (read(wait, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    return renameat(AT_FDCWD, oldpath, AT_FDCWD, newpath);
}
"""


class RenameGate:
    """The renames into one directory of a child process started by `start`, each held until the
    test lets it go: `asked()` waits for the next one and gives its new path, `let_go()` lets the
    one held go on, `open()` lets every rename go on from then on."""

    def __init__(self, environment, directory, base):
        self._said, say = os.pipe()
        wait, self._go = os.pipe()
        self._child_ends = (say, wait)
        self.env = environment("%d:%d:%s" % (say, wait, os.path.join(str(directory), "")),
                               base=base)

    def start(self, args, **options):
        """subprocess.Popen(args, **options) of the child, with the gate."""
        process = subprocess.Popen(args, env=self.env, pass_fds=self._child_ends, **options)
        for fd in self._child_ends:
            os.close(fd)
        self._child_ends = ()
        return process

    def asked(self, seconds=60):
        """The new path of the next rename that the child holds at the gate; None when the child
        has ended first. `seconds` is a safety net only: the test fails when it runs out."""
        line = b""
        deadline = time.monotonic() + seconds
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._said], [], [], left)[0]:
                pytest.fail("no rename came to the gate within %d s" % seconds)
            byte = os.read(self._said, 1)
            if not byte:
                return None
            line += byte
        return os.fsdecode(line[:-1])

    def let_go(self):
        os.write(self._go, b"x")

    def open(self):
        if self._go is not None:
            os.close(self._go)
            self._go = None

    def close(self):
        self.open()
        for fd in self._child_ends + (self._said,):
            os.close(fd)


@pytest.fixture(scope="session")
def _gated_rename_library(tmp_path_factory):
    return _preloaded(tmp_path_factory, "gated_rename", GATED_RENAME_STAND_IN,
                      "ORVO_TEST_RENAME_GATE")


@pytest.fixture
def rename_gate(_gated_rename_library):
    """rename_gate(directory, base=None) -> a RenameGate for the renames into `directory` of a
    child process whose environment is `base` (default: this process's); its renames are the
    libc rename, held by a preloaded library built here. Every gate opens when the test ends."""
    gates = []

    def make(directory, base=None):
        gates.append(RenameGate(_gated_rename_library, directory, base))
        return gates[-1]

    yield make
    for gate in gates:
        gate.close()


@pytest.fixture
def on_lock_refused(monkeypatch):
    """on_lock_refused(action): on_refused_lock of SAYS_WHEN_WAITING, in this process, until the
    test ends."""
    shared = {}
    exec(SAYS_WHEN_WAITING, shared)

    def watch(action):
        monkeypatch.setattr(fcntl, "flock", fcntl.flock)  # given back when the test ends
        shared["on_refused_lock"](action)
    return watch


HOLD_DIRECTORY_LOCK = r"""
import fcntl, os, sys
os.chdir(sys.argv[1])
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
fd = os.open(sys.argv[2], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def held_directory_lock():
    """held_directory_lock(directory): a child process ("nobody" when the suite runs as root, so
    the parent of `directory` must be one "nobody" may search) opens `directory` itself and holds
    an exclusive flock of it, never letting go, until the test ends."""
    holders = []

    def hold(directory):
        holder = subprocess.Popen(
            [sys.executable, "-c", HOLD_DIRECTORY_LOCK, str(directory.parent), directory.name],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        holders.append(holder)
        assert holder.stdout.readline() == "held\n"

    yield hold
    for holder in holders:
        holder.kill()
        holder.wait()


PROC_FD_STAND_IN = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>

/* Opening a file through /proc/self/fd fails as it does where no /proc is mounted; every other
   open goes on. */
#define STAND_IN(name)                                                      \
    int name(const char *path, int flags, ...) {                            \
        static int (*real)(const char *, int, ...);                         \
        mode_t mode = 0;                                                    \
        if (flags & (O_CREAT | O_TMPFILE)) {                                \
            va_list args;                                                   \
            va_start(args, flags);                                          \
            mode = va_arg(args, mode_t);                                    \
            va_end(args);                                                   \
        }                                                                   \
        if (strncmp(path, "/proc/self/fd/", 14) == 0) {                     \
            errno = ENOENT;                                                 \
            return -1;                                                      \
        }                                                                   \
        if (!real) real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(path, flags, mode);                                     \
    }

STAND_IN(open)
STAND_IN(open64)
"""


@pytest.fixture(scope="session")
def without_proc_fd(tmp_path_factory):
    """without_proc_fd() -> the environment of a child process in which no file opens through
    /proc/self/fd."""
    environment = _preloaded(tmp_path_factory, "proc_fd", PROC_FD_STAND_IN, "ORVO_TEST_NO_PROC_FD")
    return lambda: environment(1)
