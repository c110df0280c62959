"""What every fuzz target shares: a sandbox files directory, the checks made after each input,
and the engine (atheris when it is installed and asked for, else a bounded mutation loop).

A target module defines ``one_input(data: bytes)`` and calls ``main(one_input, ...)``. Run it as

    python fuzz/<target>.py [-max_total_time=SECONDS] [-seed=N] [-atheris] [CRASH_FILE ...]

(-atheris: coverage-guided by atheris, outside the sanitizer environment, whose preloaded runtime
would take atheris's coverage hooks.)

Each input must finish within HANG_SECONDS, touch no file outside the files directory, log no
C++ error (a guarded operation's caught RuntimeError) and end in a result record or one of the
exceptions the target allows; anything else stops the run, prints the failure and leaves the
input in fuzz/artifacts/.
"""
import faulthandler
import logging
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import time

HANG_SECONDS = float(os.environ.get("ORVO_FUZZ_HANG_SECONDS", "2"))
FUZZ_DIR = os.path.dirname(os.path.abspath(__file__))
ARTIFACTS = os.path.join(FUZZ_DIR, "artifacts")

# Errors no hostile input may cause: C++ errors (pybind11 cast errors among them) reach the
# host as RuntimeError, a broken call into the host as SystemError.
NEVER = (RuntimeError, SystemError)


class LogCheck(logging.Handler):
    """Builds the text of every record at every level and keeps the
    errors that guarded operations caught and logged: a C++ error turned into a failure
    record is a failure too."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.caught = []

    def emit(self, record):
        record.getMessage()
        if record.exc_info and isinstance(record.exc_info[1], NEVER):
            self.caught.append("%s (logged by %s: %r)"
                               % (record.exc_info[1], record.name, record.getMessage()))

    def check(self):
        caught, self.caught = self.caught, []
        if caught:
            raise AssertionError("error caught and logged: " + "; ".join(caught))

    @classmethod
    def install(cls):
        handler = cls()
        root = logging.getLogger()
        root.handlers[:] = [handler]
        root.setLevel(logging.DEBUG)
        return handler


class Sandbox:
    """A fresh directory tree with files/ three levels down, used as the files directory
    (ORVOCORE_FILES_DIR); the working directory is its parent. Every entry of the tree outside
    files/ is watched, so that a path that climbs out of the files directory is seen."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="orvo-fuzz-")
        work = os.path.join(self.root, "a", "b")
        self.files = os.path.join(work, "files")
        os.makedirs(self.files)
        with open(os.path.join(work, "keep.csv"), "w") as f:
            f.write("not to be touched\n")
        os.environ["ORVOCORE_FILES_DIR"] = self.files
        os.chdir(work)
        self.outside = self._outside()
        self.log = LogCheck.install()

    def _outside(self):
        seen = set()
        for top, dirs, names in os.walk(self.root):
            if top == self.files or top.startswith(self.files + os.sep):
                continue
            for name in dirs + names:
                path = os.path.join(top, name)
                if path != self.files:
                    st = os.lstat(path)
                    seen.add((path, st.st_size, st.st_mtime_ns))
        return seen

    def clear_files(self):
        for name in os.listdir(self.files):
            path = os.path.join(self.files, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def check(self):
        now = self._outside()
        if now != self.outside:
            raise AssertionError("files touched outside the files directory: %r"
                                 % sorted(now ^ self.outside))

    def close(self):
        os.chdir(FUZZ_DIR)
        shutil.rmtree(self.root, ignore_errors=True)


class Reader:
    """Draws values from the fuzz input; past its end every draw gives zeros."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def below(self, n):
        return self.byte() % n if n else 0

    def pick(self, items):
        return items[self.below(len(items))]

    def chunk(self, limit=64):
        n = self.below(limit + 1)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def text(self, limit=64):
        # Undecodable bytes become lone surrogates, as the host's file names do.
        return self.chunk(limit).decode("utf-8", "surrogateescape")

    def number(self):
        kind = self.below(8)
        if kind == 0:
            return int.from_bytes(self.chunk(12), "little", signed=True)
        if kind == 1:
            return self.pick([0, 1, -1, 2 ** 63, -2 ** 63 - 1, 10 ** 30, 10 ** 400, True])
        if kind == 2:
            return self.pick([0.0, -0.0, 1e308, -1e308, float("inf"), float("nan"), 5e-324])
        if kind == 3:
            return (self.byte() - 128) * 1000.5
        if kind == 4:
            return self.text(16)
        if kind == 5:
            return self.pick([None, [], {}, object(), b"1"])
        return int.from_bytes(self.chunk(5), "little") * self.pick([1, 1000, 1000000])


class Mutator:
    """Byte-level mutations of corpus entries, with the target's tokens spliced in."""

    def __init__(self, corpus, tokens, rng):
        self.corpus = corpus or [b""]
        self.tokens = [t if isinstance(t, bytes) else t.encode("utf-8", "surrogateescape")
                       for t in tokens] + [b",", b"\n", b"\r\n", b'"', b"\xff", b"\xed\xa0\x80",
                                           b"\x00", b"-", b"99999999999999999999", b"1e999",
                                           b"nan", b"-0"]
        self.rng = rng

    def __call__(self):
        data = bytearray(self.rng.choice(self.corpus))
        for _ in range(self.rng.randint(1, 6)):
            self._one(data)
        return bytes(data[:1 << 16])

    def _one(self, data):
        rng = self.rng
        at = rng.randint(0, len(data))
        op = rng.randrange(8)
        if op == 0 and data:
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
        elif op == 1 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif op == 2:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif op == 3 and data:
            del data[at:at + rng.randint(1, 32)]
        elif op == 4 and data:
            start = rng.randrange(len(data))
            data[at:at] = data[start:start + rng.randint(1, 64)]
        elif op == 5:
            data[at:at] = rng.choice(self.tokens)
        elif op == 6:
            other = rng.choice(self.corpus)
            start = rng.randint(0, len(other))
            data[at:] = other[start:]
        else:
            # A number in the input becomes another one.
            spans = [m.span() for m in re.finditer(rb"-?\d+(\.\d+)?", bytes(data))]
            if spans:
                a, b = rng.choice(spans)
                data[a:b] = rng.choice([b"0", b"-1", b"4294967296", b"1" * 30, b"1e309",
                                        b"-9223372036854775809", b"0.5", b"nan"])


def load_corpus(name):
    directory = os.path.join(FUZZ_DIR, "corpus", name)
    out = []
    for entry in sorted(os.listdir(directory)):
        with open(os.path.join(directory, entry), "rb") as f:
            out.append(f.read())
    return directory, out


def run_one(one_input, sandbox, data, target, watchdog=True):
    # A hang ends the process: SIGALRM, after faulthandler printed every thread's stack. It
    # fires even while C++ holds the interpreter lock.
    if watchdog:
        signal.setitimer(signal.ITIMER_REAL, HANG_SECONDS)
    try:
        one_input(data)
        sandbox.check()
        sandbox.log.check()
    except BaseException:
        sandbox.log.caught = []
        save(target, data)
        raise
    finally:
        if watchdog:
            signal.setitimer(signal.ITIMER_REAL, 0)
        sandbox.clear_files()


def save(target, data):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, "crash-%s-%d" % (target, int(time.time())))
    with open(path, "wb") as f:
        f.write(data)
    print("input saved to %s" % path, file=sys.stderr)


def mutation_loop(one_input, sandbox, corpus, tokens, target, seconds, seed):
    rng = random.Random(seed)
    mutate = Mutator(corpus, tokens, rng)
    # The last input is on disk while it runs, so that a crash of the process leaves it.
    os.makedirs(ARTIFACTS, exist_ok=True)
    last = os.path.join(ARTIFACTS, "last-%s-%d" % (target, os.getpid()))
    last_fd = os.open(last, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    runs = 0
    start = time.monotonic()
    for data in corpus:
        run_one(one_input, sandbox, data, target)
        runs += 1
    while time.monotonic() - start < seconds:
        data = mutate()
        os.ftruncate(last_fd, 0)
        os.pwrite(last_fd, data, 0)
        run_one(one_input, sandbox, data, target)
        runs += 1
    os.close(last_fd)
    os.remove(last)
    elapsed = time.monotonic() - start
    print("%s: %d executions in %.1f s (%d/s), seed %d, no failure"
          % (target, runs, elapsed, runs / max(elapsed, 1e-9), seed))


def main(one_input, target, tokens=()):
    args = sys.argv[1:]
    options = {}
    files = []
    for arg in args:
        if arg.startswith("-") and "=" in arg:
            key, value = arg[1:].split("=", 1)
            options[key] = value
        elif arg.startswith("-"):
            options[arg[1:]] = "1"
        else:
            files.append(os.path.abspath(arg))
    faulthandler.enable()
    faulthandler.register(signal.SIGALRM, all_threads=True, chain=True)
    sandbox = Sandbox()
    try:
        if files:  # replay given inputs
            for path in files:
                with open(path, "rb") as f:
                    run_one(one_input, sandbox, f.read(), target)
            print("%s: %d inputs replayed, no failure" % (target, len(files)))
            return
        corpus_dir, corpus = load_corpus(target)
        seconds = float(options.get("max_total_time", "5"))
        if "atheris" in options:
            import atheris

            # Coverage of the host side (harness, stand-ins); the C++ is not instrumented.
            atheris.instrument_all()
            engine_args = [sys.argv[0], "-max_total_time=%d" % max(1, int(seconds)),
                           "-timeout=%d" % max(1, int(HANG_SECONDS)), "-artifact_prefix=%s/"
                           % ARTIFACTS, corpus_dir]
            os.makedirs(ARTIFACTS, exist_ok=True)
            # libFuzzer keeps its own time-out (-timeout), on the same signal.
            faulthandler.unregister(signal.SIGALRM)
            atheris.Setup(engine_args,
                          lambda data: run_one(one_input, sandbox, data, target, False))
            atheris.Fuzz()
        else:
            seed = int(options.get("seed", str(int(time.time()))))
            print("%s: seed %d, %s s" % (target, seed, options.get("max_total_time", "5")),
                  flush=True)
            mutation_loop(one_input, sandbox, corpus, tokens, target, seconds, seed)
    finally:
        sandbox.close()
