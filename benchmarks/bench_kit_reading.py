"""Kit-file reading: LumoTableManager.parse against the same reading in plain Python (csv.reader).
Prints both timings and the ratio orvocore / plain Python (below 1: orvocore is faster).

Run after installing the package: python benchmarks/bench_kit_reading.py [files] [channels]
"""
import csv
import glob
import logging
import os
import sys
import tempfile
import timeit


def plain_parse(directory, support, channels):
    """The reading rules, written plainly in Python."""
    table = {}
    for path in sorted(glob.glob(os.path.join(glob.escape(directory), "LUMO_*.csv"))):
        record, name, dropped = {}, "", False
        try:
            with open(path, "r", encoding="utf-8", newline="") as stream:
                for row in csv.reader(stream):
                    if not row:
                        continue
                    key, values = row[0], row[1:]
                    if key == "LUMO_NAME":
                        name = values[0]
                    elif key == "DEV_TYPE":
                        dev = int(values[0])
                        if dev not in support:
                            dropped = True
                            break
                        record[key] = dev
                    elif key == "TYPE":
                        kind = int(values[0])
                        if kind > 1:
                            dropped = True
                            break
                        record[key] = kind
                    elif key == "SPACING" or key in "STEERING_H" or key in "STEERING_V":
                        record[key] = [float(values[0]), float(values[1])]
                    elif key in "OFFSET_TX" or key in "OFFSET_RX":
                        if len(values) != channels:
                            dropped = True
                            break
                        record[key] = [int(v) for v in values]
        except Exception:
            dropped = True
        if name and not dropped:
            table[name] = record
    return table


def main():
    files = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    channels = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    logging.disable(logging.CRITICAL)
    with tempfile.TemporaryDirectory() as directory:
        os.environ["ORVOCORE_FILES_DIR"] = directory
        from orvocore.qeldev import QelTableManager as T

        offsets = [str(v % 360) for v in range(channels)]
        for n in range(files):
            rows = [["LUMO_NAME", "Kit%04d_2024030514070987+0800" % n], ["DEV_TYPE", "7"],
                    ["TYPE", str(n % 2)], ["SPACING", "5.0", "5.0"],
                    ["STEERING_H", "-45.0", "45.0"], ["STEERING_V", "-30.5", "30.5"],
                    ["OFFSET_TX"] + offsets, ["OFFSET_RX"] + offsets]
            path = os.path.join(directory, "LUMO_Kit%04d.csv" % n)
            with open(path, "w", encoding="utf-8", newline="") as stream:
                csv.writer(stream).writerows(rows)

        manager = T.LumoTableManager(7, channels, support_dev=[7])
        assert manager.parse().RetCode.name == "OK"
        assert manager._LumoTable == plain_parse(directory, [7], channels)
        repeat = 20
        native = min(timeit.repeat(manager.parse, number=1, repeat=repeat))
        plain = min(timeit.repeat(lambda: plain_parse(directory, [7], channels), number=1,
                                  repeat=repeat))
        print("kit files: %d x %d channels" % (files, channels))
        print("  LumoTableManager.parse  %8.2f ms" % (native * 1e3))
        print("  plain Python csv.reader %8.2f ms" % (plain * 1e3))
        print("  orvocore / plain Python %8.2f" % (native / plain))


if __name__ == "__main__":
    main()
