"""Speed of orvocore's hot paths against plain Python doing the same work.

Run from a checkout with orvocore installed (bash scripts/test.sh installs it into ./.venv):

    python benchmarks/run.py            # the large table, 4x and 16x, beam file, driver operations
    python benchmarks/run.py --tiny     # one quick pass on a small table (what CI runs)

Each measurement runs orvocore and its plain-Python twin side by side in this one process,
interleaved, and prints the medians and their ratio (orvocore / plain Python: below 1 is faster).
Table reading is timed with the garbage collector on (its collections are part of building the
table), everything else with it off, as timeit does.
Logging stays unconfigured, as in a host that does not log at debug level.
"""
import argparse
import csv
import gc
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

LARGE = (64, 4, 4)  # boards, ICs per board, channels per IC: about 69,000 rows, 5.5 MB
TINY = (2, 1, 4)
MODES = ("TX", "RX")
COMS = ("1", "2", "3", "4")
GAINS = (-3.5, -1.25, 0.0, 0.5, 2.5, 7.75, 10.0, 15.5)


# --- the table -----------------------------------------------------------------------------

def table_lines(layout, sn="SN", fcenter="28"):
    """Every row kind; group g of the chain (boards x ICs) is BOARD_g with one DATA IC."""
    boards, ics, channels = layout
    groups = boards * ics
    n = groups * channels
    yield "VER,2.1.0"
    yield "REALVER,2.1.0-r1"
    yield "SN," + sn
    yield "FCENTER," + fcenter
    yield "DR,-10,5,-9.5,6"
    yield "OFFSET_TX," + ",".join(str(v % 97 - 40) for v in range(n))
    yield "OFFSET_RX," + ",".join(str(v % 89 - 30) for v in range(n))
    for g in range(1, groups + 1):
        for mode in MODES:
            yield "COMDR,%s,x,%d,x,%d.5,%d,," % (mode, g, -5 - g % 7, 10 + g % 5)
            yield "ELEDR,%s,x,%d,x,%d.25" % (mode, g, 7 + g % 3)
        yield "TEMPADC,x,%d,x,3%d" % (g, g)
        yield "TC,x,%d,x,%d,%d,%d,%d" % (g, g % 9, 3, 2, 10 + g % 4)
        for mode in MODES:
            for c in COMS:
                high = 4.0 * int(c) + 0.5
                yield "COMSTEPDR,%s,x,%d,x,x,%s,x,%s,x,%s" % (mode, g, c, high, high - 6)
            for c in COMS:
                for ch in range(1, channels + 1):
                    for k, gain in enumerate(GAINS):
                        yield ("DATA,%s,x,%d,x,1,x,%d,x,x,%s,x,%d,x,%s,x,%d,%d,x,%.4f,%.3e"
                               % (mode, g, ch, gain, 45 * k, c, g + k, ch - 3,
                                  0.125 * k - ch / 3, (k + 1) * 1.7e-3))
    yield "END"


def write_table(directory, layout):
    path = os.path.join(directory, "SN_28GHz.csv")
    with open(path, "w", newline="") as out:
        for line in table_lines(layout):
            out.write(line + "\n")
    return path


# --- plain Python doing the same work ------------------------------------------------------

def py_parse(path, layout, freq=28):
    """csv.reader and int()/float() into the same dictionaries."""
    boards, ics, channels = layout
    table = {}

    def put(d, key, value):
        if key not in d or d[key] is None:
            d[key] = value
        elif isinstance(value, dict):
            d.update(value)
        else:
            raise ValueError("repeated entry %s" % key)

    parsed_header = end = False
    with open(path, "r", newline="") as f:
        for row in csv.reader(line.replace("\0", "") for line in f):
            if not row:
                continue
            key = row.pop(0)
            if key in ("VER", "REALVER", "SN", "FCENTER") and not parsed_header:
                put(table, key, row[0])
            elif key == "DR":
                dr = table.setdefault("DR", {})
                put(dr, "RX", [float(row[0]), float(row[1])])
                put(dr, "TX", [float(row[2]), float(row[3])])
            elif key in ("OFFSET_TX", "OFFSET_RX"):
                mode = key[7:]
                it = iter(row)
                for b in range(1, boards + 1):
                    arm = table.setdefault("BOARD_%d" % b, {}).setdefault(mode, {})
                    for i in range(1, ics + 1):
                        chip = arm.setdefault("OFFSET_CHIP_%d" % i, {})
                        for c in range(1, channels + 1):
                            put(chip, "CHANNEL_%d" % c, int(next(it)))
            elif key in ("COMDR", "ELEDR"):
                if not parsed_header:
                    if (table["VER"] < "2.0.0" or table["SN"] != "SN"
                            or float(table["FCENTER"]) != freq):
                        raise ValueError("header")
                arm = table.setdefault("BOARD_" + row[2], {}).setdefault(row[0], {})
                put(arm, key, [float(v) for v in row[4:] if v])
                parsed_header = True
            elif key == "TEMPADC":
                brd = table["BOARD_" + row[1]]
                put(brd["TX"], "TEMPADC", row[3])
                put(brd["RX"], "TEMPADC", row[3])
            elif key == "TC":
                brd = table["BOARD_" + row[1]]
                put(brd["TX"], "TC", [row[3], row[4]])
                put(brd["RX"], "TC", [row[5], row[6]])
            elif key == "COMSTEPDR":
                steps = table["BOARD_" + row[2]][row[0]].setdefault("COMSTEPDR", {})
                put(steps, "COM_" + row[5], [row[7], row[9]])
            elif key == "DATA":
                name = "%s_%d_%d" % (row[6], int(float(row[9]) * 10), int(row[11]))
                record = [int(row[15]), int(row[16]), float(row[18]), float(row[19])]
                arm = table["BOARD_" + row[2]][row[0]]
                arm.setdefault("DATA_CHIP_" + row[4], {}).setdefault(
                    "COM_" + row[13], {})[name] = record
            elif key == "END":
                end = True
    assert end
    return table


def py_com_data(table, logger, rf_mode, board, chip, channel, gain, phase, com_list):
    chip_key = "DATA_CHIP_%s" % chip
    result = []
    for i in range(board):
        brd = "BOARD_%d" % (i + 1)
        logger.debug("[ComData] key: %s, %d/%s/%s gain/phase: %s/%s with com list: %s",
                     rf_mode, i, chip, channel, gain[i], phase[i], com_list[i])
        data = {}
        for com in com_list[i]:
            records = []
            stored = table[brd][rf_mode][chip_key][com]
            for ch in channel:
                key = "%s_%d_%s" % (ch, int(gain[i][ch - 1] * 10), phase[i][ch - 1])
                if key not in stored:
                    logger.error("[%s] Can not find the ComData from key: %s", com, key)
                    continue
                records.append(stored[key])
            data[com] = records
        logger.debug("[ComData] Fetched from %s: %s", brd, data)
        result.append(data)
    return result


def py_gain_ranges(table, logger, groups, rf_modes):
    ranges = {name: [[] for _ in rf_modes] for name in ("COMDR", "ELEDR", "COMSTEPDR")}
    for mode in rf_modes:
        for g in range(1, groups + 1):
            arm = table["BOARD_%d" % g][mode.name]
            for name in ("COMDR", "ELEDR", "COMSTEPDR"):
                value = arm[name]
                if isinstance(value, list) and len(value) == 1:
                    value = value[0]
                ranges[name][mode.value].append(value)
    logger.info("All DR: %s", ranges)
    return ranges


def py_offsets(table, logger, boards, chip, rf_modes):
    chip_key = "OFFSET_CHIP_%s" % chip
    out = {}
    for mode in rf_modes:
        lists = []
        for b in boards:
            lists.append(list(table["BOARD_%s" % b][mode.name][chip_key].values()))
            logger.debug("OFFSET_%s: brd:%d, offsets:%s", mode.name, b, lists[-1])
        out[mode.name] = lists
    return out


# --- timing --------------------------------------------------------------------------------

def timed(fn, loops=1, collect=True):
    """Seconds per call. Without `collect` the garbage collector is off while the calls run, as
    timeit has it: a full collection over the large table would land on whichever side ran it."""
    gc.collect()
    if not collect:
        gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        return (time.perf_counter() - start) / loops
    finally:
        gc.enable()


def side_by_side(ours, theirs, repeats, loops=1, collect=False):
    """Medians of interleaved runs: (orvocore seconds, plain-Python seconds)."""
    a, b = [], []
    for _ in range(repeats):
        a.append(timed(ours, loops, collect))
        b.append(timed(theirs, loops, collect))
    return statistics.median(a), statistics.median(b)


def peak_bytes(fn):
    gc.collect()
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


RESULTS = []
JUDGED = True  # the tiny pass only shows that the benchmark runs


def report(name, ours, theirs, limit=None, unit="s"):
    ratio = ours / theirs if theirs else float("inf")
    verdict = "" if limit is None or not JUDGED else (
        "  target <= %.2fx: %s" % (limit, "met" if ratio <= limit else "NOT MET"))
    RESULTS.append((name, ratio, limit))
    scale = 1e3 if unit == "s" else 1
    shown = "ms" if unit == "s" else unit
    print("%-44s %10.3f %s %10.3f %s   %6.2fx%s" % (name, ours * scale, shown, theirs * scale,
                                                   shown, ratio, verdict))


# --- the measurements ----------------------------------------------------------------------

def bench_tables(layout, label, repeats, files):
    from orvocore.qeldev import QelTableManager as T
    import logging

    path = write_table(files, layout)
    size = os.path.getsize(path)
    boards, ics, channels = layout
    groups = boards * ics
    print("\n%s table: layout %s, %.1f MB" % (label, layout, size / 1e6))
    manager = T.CalibrationTableManager("SN", 28, lambda: layout)
    # The cache-emptying parse below logs an error each time: kept off the terminal.
    logging.getLogger("CaliTbl").addHandler(logging.NullHandler())

    def ours():
        ret = manager.parse(28)
        assert ret.RetMsg == "", ret.RetMsg
    ours()
    reference = py_parse(path, layout)
    assert manager._CaliTable == reference, "orvocore read another table than plain Python"
    del reference  # a second large table alive would slow both sides' garbage collection
    # Reading builds the table: its garbage collections are part of the work.
    ours_s, theirs_s = side_by_side(ours, lambda: py_parse(path, layout), repeats, collect=True)
    report("parse (%s)" % label, ours_s, theirs_s, 0.5)
    print("%-44s %10.1f MB/s" % ("  parse throughput", size / ours_s / 1e6))
    ours_mem = peak_bytes(ours)
    theirs_mem = peak_bytes(lambda: py_parse(path, layout))
    report("parse peak memory (%s)" % label, ours_mem / 1e6, theirs_mem / 1e6, 1.1, unit="MB")

    table = manager._CaliTable
    logger = logging.getLogger("CaliTbl")
    channel = list(range(1, channels + 1))
    gain = [[GAINS[(i + ch) % len(GAINS)] for ch in channel] for i in range(groups)]
    phase = [[45 * ((i + ch) % len(GAINS)) for ch in channel] for i in range(groups)]
    coms = [["COM_%s" % COMS[i % 4], "COM_%s" % COMS[(i + 1) % 4]] for i in range(groups)]
    args = ("TX", groups, 1, channel, gain, phase, coms)
    assert manager._getComData(*args) == py_com_data(table, logger, *args)
    loops = max(1, 2000 // groups)
    ours_s, theirs_s = side_by_side(lambda: manager._getComData(*args),
                                    lambda: py_com_data(table, logger, *args), repeats, loops)
    report("_getComData, %d boards (%s)" % (groups, label), ours_s, theirs_s, 1.0)

    # First calls: a parse that finds no file empties the caches and keeps the table.
    def empty_caches():
        manager.parse(99)
    rf_modes = list(T.RFMode)
    miss = statistics.median(timed(empty_caches, loops, False) for _ in range(max(3, repeats)))

    def first_gain_ranges():
        empty_caches()
        manager.getCOMDR()
        manager.getELEDR()
    ranges = py_gain_ranges(table, logger, groups, rf_modes)
    empty_caches()
    assert manager.getCOMDR().RetData == ranges["COMDR"]
    assert manager.getELEDR().RetData == ranges["ELEDR"]
    ours_s, theirs_s = side_by_side(first_gain_ranges,
                                    lambda: py_gain_ranges(table, logger, groups, rf_modes),
                                    repeats, loops)
    report("getCOMDR+getELEDR first call (%s)" % label, max(ours_s - miss, 1e-9), theirs_s, 1.0)

    # Offsets: two board lists in turn, so that every call builds anew.
    lists = [list(range(1, boards + 1)), list(range(boards, 0, -1))]
    turn = [0]

    def offsets():
        turn[0] ^= 1
        manager._getBoardsOffset(lists[turn[0]], "TX", 1)
    assert (manager._getBoardsOffset(lists[0], "RX", ics)
            == py_offsets(table, logger, lists[0], ics, rf_modes)["RX"])
    ours_s, theirs_s = side_by_side(
        offsets, lambda: py_offsets(table, logger, lists[turn[0]], 1, rf_modes), repeats, loops)
    report("_getBoardsOffset, %d boards (%s)" % (boards, label), ours_s, theirs_s, 1.0)


def bench_beam_file(num_beam, layout, repeats, files):
    """_load plus _saveToBeamTableFile of a table of channel beams, against the host's own
    json.load, json.dumps and write of the same table."""
    import json
    from orvocore.qeldev import QelTableManager as T

    if not hasattr(T, "BeamPatternTableManager"):
        return
    boards, ics, channels = layout
    groups = boards * ics

    def beam(b):
        config = {}
        for g in range(1, groups + 1):
            group = {"common_db": -2.5 + g % 4}
            for ch in range(1, channels + 1):
                group["channel_%d" % ch] = {"sw": 0, "db": 1.5 + (b + ch) % 7 / 4,
                                            "deg": (45 * (b + g + ch)) % 360}
            config["board_%d" % g] = group
        return {"beam_description": "beam %d" % b, "beam_type": 1, "channel_config": config}

    table = {"VERSION": "v2.0.0", "SN": "S", "DEV_TYPE": 9, "FREQ": 28.0, "LUMO_NAME": "",
             "TX": {str(b): beam(b) for b in range(1, num_beam + 1)},
             "RX": {str(b): beam(b + 1) for b in range(1, num_beam + 1)}}
    directory = os.path.join(files, "BeamTable")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "Beam_Configuration_S_28GHz.json")
    with open(path, "w", encoding="utf-8") as out:
        json.dump(table, out, indent=2, ensure_ascii=False)

    accept = lambda *args: None  # noqa: E731 (the owner's checks are not reached here)
    manager = T.BeamPatternTableManager("S", 9, num_beam, layout, (accept, accept), False)
    dr = {"TX": [-10, -5], "RX": [-12, -6]}
    com = [[[-9.5, -2.0]] * groups, [[-8.5, -1.0]] * groups]
    ele = [[7.0] * groups, [4.0] * groups]
    manager._updateFreq(28.0, dr, com, ele)

    def ours():
        assert manager._load(28.0).RetCode.name == "OK"
        assert manager._saveToBeamTableFile().RetCode.name == "OK"

    def theirs():
        with open(path, "r", encoding="utf-8") as f:
            loaded = json.load(f)
        text = json.dumps(loaded, indent=2, ensure_ascii=False)
        with open(path + ".plain", "w", encoding="utf-8") as out:
            out.write(text)

    ours()
    assert manager._BeamTable == table, "orvocore loaded another beam table"
    print("\nBeam table file: %d beams x 2 modes x %d channels, %.1f MB"
          % (num_beam, groups * channels, os.path.getsize(path) / 1e6))
    ours_s, theirs_s = side_by_side(ours, theirs, repeats)
    report("_load + _saveToBeamTableFile", ours_s, theirs_s, 1.1)


class InstantTransport:
    answers = {
        "GET_FW_VER": "1.2.3", "GET_HW_VER": "HW-A",
        "GET_LO_CAPABILITY": "6000000000,30000000000", "GET_LO_RANGE": "7000000000,29000000000",
        "GET_ALL_STATUS": "0,0,0", "GET_SYS_STATUS": "0", "GET_LO_STATUS": "0",
        "GET_REF_STATUS": "0", "GET_LO_FREQ": "24000000000", "SET_LO_FREQ": "0",
    }

    def exchange(self, line, kind):
        return self.answers[line.split(" ", 1)[0]]


def bench_driver(repeats, loops):
    from orvocore.QelPublic import DevInterface
    from orvocore.qeldev.DevConverter import UDConverter
    from orvocore.qeldev.device import QelDevType

    conv = UDConverter(InstantTransport(), "SN-BENCH", QelDevType.DEV_PELL.value,
                       DevInterface.ETHERNET)
    conv._initDevStruct()
    print("\nDriver operations on an instant transport, against one _queryFreq() call:")
    # Methods looked up at each call, as a caller writes them (the device base makes the
    # _queryFreq command callable at that point).
    operations = (("getUDFreq", lambda: conv.getUDFreq(), 2.5),
                  ("getUDState", lambda: conv.getUDState(), 4.0),
                  ("getUDFreqLimit", lambda: conv.getUDFreqLimit(), None))
    for name, op, limit in operations:
        assert op().RetCode.name == "OK"
        ours_s, theirs_s = side_by_side(op, lambda: conv._queryFreq(), repeats, loops)
        report(name, ours_s, theirs_s, limit)


def bench_import(repeats):
    code = "import orvocore.qeldev.QelTableManager, orvocore.qeldev.DevConverter"
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        times.append(time.perf_counter() - start)
    bare = []
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", "import orvocore"], check=True)
        bare.append(time.perf_counter() - start)
    print("\n%-44s %10.1f ms (a bare 'import orvocore': %.1f ms)"
          % ("import of the modules, new process", statistics.median(times) * 1e3,
             statistics.median(bare) * 1e3))


def main():
    global JUDGED
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tiny", action="store_true",
                        help="one quick pass on a small table (checks that the benchmark works)")
    parser.add_argument("--sizes", default="1,4,16",
                        help="table sizes as multiples of the large table (default 1,4,16)")
    parser.add_argument("--repeats", type=int, default=5, help="runs per median (default 5)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as files:
        os.environ["ORVOCORE_FILES_DIR"] = files
        print("%-44s %13s %13s   %7s" % ("operation", "orvocore", "plain Python", "ratio"))
        if args.tiny:
            JUDGED = False
            print("(tiny: checks that the benchmark runs; its timings are not judged)")
            bench_tables(TINY, "tiny", 1, files)
            bench_beam_file(2, TINY, 1, files)
            bench_driver(1, 100)
            bench_import(1)
        else:
            for size in (int(s) for s in args.sizes.split(",")):
                boards, ics, channels = LARGE
                repeats = args.repeats if size == 1 else max(3, args.repeats // 2)
                bench_tables((boards * size, ics, channels), "%dx" % size, repeats, files)
            bench_beam_file(64, (64, 1, 4), args.repeats, files)
            bench_driver(args.repeats * 2, 5000)
            bench_import(args.repeats)
    if not JUDGED:
        print("\nTiny pass: the timings are not judged against the targets.")
        return
    missed = [name for name, ratio, limit in RESULTS if limit is not None and ratio > limit]
    print("\nTargets missed: %s" % (", ".join(missed) if missed else "none"))


if __name__ == "__main__":
    main()
