"""Kit readings under contention: force-refresh readings of one files directory
(LumoTableManager(devtype=7, total_ch=4, support_dev=[7]).getLumoList(True)) made by reader
processes while other processes work on the same directory, for a fixed time per case:

  1. one reader beside 2 processes, each saving its own kit again and again (no rename);
  2. one reader beside 4 processes, each renaming its own custom kit without pause (an edit to a
     new stamp of its base name, values as read);
  3. 12 readers beside one editor (new values by setLumoInfo, then saveLumoFile, in a loop).

A few static kits (official ones and stamped custom ones) lie beside them. Each case has a fresh
temporary directory; every process says "ready" and waits for "go", so the timing starts when
all are there. For each case the table gives the number of readings and the readings per second
of all readers together, the short readings among them (fewer: a kit missing from the listing;
warned: the reading logged "The kits of ... may be short"; either: one or both), the median, mean
and slowest reading, and the operations per second of the other processes (failed ones in
brackets).

Run after installing the package, with its environment's Python:
    python benchmarks/bench_kit_contention.py [--seconds 10] [--case 1|2|3]
"""
import argparse
import json
import logging
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

STAMP = "2024030514070987+0800"
STAMPED_NAME = re.compile(r"^(.+)_\d{16}[+-]\d{4}$")
SHORT_WARNING = re.compile(r"^The kits of .* may be short")
CHANNELS = 4

# case: (title, readers, role of the other processes, their number)
CASES = {
    1: ("2 savers, own kit each", 1, "saver", 2),
    2: ("4 renamers, own kit each", 1, "renamer", 4),
    3: ("1 editor", 12, "editor", 1),
}


def base_name(kit):
    """The unstamped name of a stamped kit name; any other name as it is."""
    stamped = STAMPED_NAME.match(kit)
    return stamped.group(1) if stamped else kit


def write_kit(directory, name, kind, marker):
    """Writes LUMO_<name>.csv as the package lays a kit file out; `marker` starts its offsets."""
    offsets = [marker, 5, 15, 10]
    rows = [["LUMO_NAME", name], ["DEV_TYPE", 7], ["TYPE", kind], ["SPACING", "5.0", "5.0"],
            ["STEERING_H", "-45.0", "45.0"], ["STEERING_V", "-45.0", "45.0"],
            ["OFFSET_TX"] + offsets, ["OFFSET_RX"] + offsets]
    text = "".join(",".join(str(cell) for cell in row) + "\r\n" for row in rows)
    with open(os.path.join(directory, "LUMO_%s.csv" % name), "wb") as f:
        f.write(text.encode("utf-8"))


# --- Workers: this script run with --worker ROLE DIRECTORY ... -----------------------------------

class KeptLog(logging.Handler):
    """Keeps every WARNING and ERROR line logged."""
    def __init__(self):
        super().__init__(logging.WARNING)
        self.lines = []

    def emit(self, record):
        self.lines.append("%s %s" % (record.levelname, record.getMessage()))


def wait_for_go():
    print("ready", flush=True)
    if sys.stdin.readline() != "go\n":
        sys.exit(0)  # the benchmark ended before the start


def run_reader(manager, log, seconds, expected, stop):
    """Reads for `seconds` (less should the file `stop` appear); answers with each reading's time
    and the short ones."""
    expected = set(expected.split(","))
    times, fewer, warned, either, doubled, others = [], 0, 0, 0, 0, []
    wait_for_go()
    started = time.monotonic()
    while time.monotonic() - started < seconds and not os.path.exists(stop):
        seen = len(log.lines)
        before = time.perf_counter()
        names = manager.getLumoList(True).RetData
        times.append(time.perf_counter() - before)
        said = log.lines[seen:]
        bases = [base_name(name) for name in names]
        missed = not expected <= set(bases)
        short = any(SHORT_WARNING.match(line.partition(" ")[2]) for line in said)
        fewer += missed
        warned += short
        either += missed or short
        doubled += len(bases) != len(set(bases))
        others += [line for line in said if not SHORT_WARNING.match(line.partition(" ")[2])]
    elapsed = time.monotonic() - started
    print(json.dumps({"times": times, "elapsed": elapsed, "fewer": fewer, "warned": warned,
                      "either": either, "doubled": doubled, "others": others[:5],
                      "other_count": len(others)}), flush=True)


def run_busy(role, manager, log, kit, stop):
    """Works on its own kit until the file `stop` appears (or the benchmark is gone); answers
    with the operations done and failed."""
    from orvocore.QelPublic import RetCode

    parent = os.getppid()
    manager.getLumoList()
    [kit] = [name for name in manager._LumoTable if base_name(name) == kit]
    done = failed = turn = 0
    wait_for_go()
    while not os.path.exists(stop) and os.getppid() == parent:
        record = manager._LumoTable[kit]
        if role == "saver":
            ret = manager.saveLumoFile(kit)
        elif role == "renamer":
            ret = manager.setLumoInfo(kit, record["SPACING"], record["STEERING_H"],
                                      record["STEERING_V"], record["OFFSET_TX"],
                                      record["OFFSET_RX"], newKitName=base_name(kit))
            if ret.RetCode is RetCode.OK:
                kit = ret.RetData
        else:  # editor: new values, then saved
            turn += 1
            offsets = [turn % 360] + list(record["OFFSET_TX"][1:])
            ret = manager.setLumoInfo(kit, record["SPACING"], record["STEERING_H"],
                                      record["STEERING_V"], offsets, offsets)
            if ret.RetCode is RetCode.OK:
                ret = manager.saveLumoFile(kit)
        if ret.RetCode is RetCode.OK:
            done += 1
        else:
            failed += 1
            # Find the kit again under whatever name its file has now.
            names = manager.getLumoList(True).RetData
            kit = next((name for name in names if base_name(name) == base_name(kit)), kit)
    print(json.dumps({"done": done, "failed": failed, "others": log.lines[:5],
                      "other_count": len(log.lines)}), flush=True)


def worker(role, directory, args):
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the benchmark ends its workers itself
    log = KeptLog()
    logging.getLogger().addHandler(log)
    os.environ["ORVOCORE_FILES_DIR"] = directory
    from orvocore.qeldev import QelTableManager as T

    manager = T.LumoTableManager(devtype=7, total_ch=CHANNELS, support_dev=[7])
    if role == "reader":
        run_reader(manager, log, float(args[0]), args[1], args[2])
    else:
        run_busy(role, manager, log, args[0], args[1])


# --- The benchmark ------------------------------------------------------------------------------

def start(role, directory, *args):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", role,
                             directory] + [str(arg) for arg in args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def answer(process):
    line = process.stdout.readline()
    if not line:
        raise RuntimeError("a %s ended early (exit code %s)" % (process.args[3], process.wait()))
    return line


def run_case(number, seconds, static):
    title, reader_count, role, busy_count = CASES[number]
    base = tempfile.mkdtemp(prefix="orvo-contention-")
    directory, stop = os.path.join(base, "files"), os.path.join(base, "stop")
    os.mkdir(directory)
    processes = []
    try:
        for marker in range(static):  # official kits and stamped custom ones
            if marker % 2:
                write_kit(directory, "Static%d_%s" % (marker, STAMP), 1, marker)
            else:
                write_kit(directory, "Official%d" % marker, 0, marker)
        own = ["Own%d" % n for n in range(busy_count)]
        for n, kit in enumerate(own):
            write_kit(directory, "%s_%s" % (kit, STAMP), 1, 100 + n)
        expected = ",".join(sorted(base_name(name[len("LUMO_"):-len(".csv")])
                                   for name in os.listdir(directory)))
        busy = [start(role, directory, kit, stop) for kit in own]
        readers = [start("reader", directory, seconds, expected, stop) for _ in range(reader_count)]
        processes = busy + readers
        for process in processes:
            if answer(process) != "ready\n":
                raise RuntimeError("a worker did not say ready")
        for process in processes:
            process.stdin.write("go\n")
            process.stdin.flush()
        results = [json.loads(answer(reader)) for reader in readers]
        with open(stop, "w"):
            pass
        work = [json.loads(answer(process)) for process in busy]
    finally:
        with open(stop, "w"):
            pass
        for process in processes:
            try:
                process.stdin.close()
                process.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                pass
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(base, ignore_errors=True)
    times = sorted(t for result in results for t in result["times"])
    busy_seconds = max(result["elapsed"] for result in results)
    return {
        "case": number, "beside": title, "readers": reader_count,
        "rate": sum(len(result["times"]) / result["elapsed"] for result in results),
        "readings": len(times),
        "fewer": sum(result["fewer"] for result in results),
        "warned": sum(result["warned"] for result in results),
        "either": sum(result["either"] for result in results),
        "doubled": sum(result["doubled"] for result in results),
        "median": statistics.median(times) * 1e3, "mean": statistics.mean(times) * 1e3,
        "slowest": times[-1] * 1e3,
        "ops": sum(w["done"] for w in work) / busy_seconds,
        "failed": sum(w["failed"] for w in work),
        "logged": [line for r in results + work for line in r["others"]],
        "logged_count": sum(r["other_count"] for r in results + work),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="per case (default 10)")
    parser.add_argument("--case", type=int, choices=sorted(CASES), help="run this case only")
    parser.add_argument("--static", type=int, default=6, help="static kits (default 6)")
    parser.add_argument("--readers", type=int,
                        help="readers of case 3 (default 12); fewer than the machine's cores shows "
                             "what the editor loses to the readings, not to a lack of cores")
    options = parser.parse_args()
    if options.readers:
        title, _, role, busy = CASES[3]
        CASES[3] = (title, options.readers, role, busy)
    # Ctrl-C and a TERM end the run through the cleanup of the case under way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    import orvocore
    print("orvocore from %s; Python %s; %g s per case, %d static kits, %d channels" % (
        os.path.dirname(orvocore.__file__), sys.version.split()[0], options.seconds,
        options.static, CHANNELS))
    header = "%-4s %-24s %7s %8s %10s %5s %6s %6s %9s %7s %10s %16s" % (
        "case", "beside", "readers", "readings", "readings/s", "fewer", "warned", "either",
        "median ms", "mean ms", "slowest ms", "their ops/s")
    print(header)
    print("-" * len(header))
    notes = []
    for number in [options.case] if options.case else sorted(CASES):
        row = run_case(number, options.seconds, options.static)
        print("%-4d %-24s %7d %8d %10.1f %5d %6d %6d %9.2f %7.2f %10.1f %16s" % (
            row["case"], row["beside"], row["readers"], row["readings"], row["rate"], row["fewer"],
            row["warned"], row["either"], row["median"], row["mean"], row["slowest"],
            "%.1f (%d failed)" % (row["ops"], row["failed"])), flush=True)
        if row["doubled"]:
            notes.append("case %d: %d of %d readings listed a kit twice" % (
                number, row["doubled"], row["readings"]))
        if row["logged_count"]:
            notes.append("case %d: %d other warning or error lines, such as: %s" % (
                number, row["logged_count"], "; ".join(sorted(set(row["logged"]))[:3])))
    print("short readings of all readers: fewer = a kit missing from the listing, warned = "
          "logged \"may be short\", either = one or both")
    for note in notes:
        print("note: " + note)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        try:
            main()
        except KeyboardInterrupt:
            sys.exit("interrupted; the workers and the temporary directory are gone")
