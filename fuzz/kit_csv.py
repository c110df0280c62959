"""Fuzz target: antenna-kit CSV files in the files directory, read, listed, selected, edited,
saved, renamed and deleted by the names they hold."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from orvocore.QelUtils import RetType  # noqa: E402
from orvocore.qeldev import QelTableManager as T  # noqa: E402

KIT_ERRORS = (LookupError, TypeError, ValueError, ArithmeticError)
STEMS = ["Demo", os.fsdecode(b"Kit\xff"), "A_2024030514070987+0800", "[x]*"]


def check_record(ret, what):
    if not isinstance(ret, RetType):
        raise AssertionError("%s returned %r, not a result record" % (what, ret))


def one_input(data):
    r = harness.Reader(data[:3])
    # Up to two kit files: the input split at its first "\x00\x00".
    files = data[3:].split(b"\x00\x00", 1)
    for i, content in enumerate(files):
        stem = STEMS[(r.byte() + i) % len(STEMS)]
        with open(os.path.join(os.environ["ORVOCORE_FILES_DIR"], "LUMO_%s.csv" % stem), "wb") as f:
            f.write(content)
    manager = T.LumoTableManager(r.pick([7, 3]), r.pick([4, 1, 0]), support_dev=[7, 3])
    check_record(manager.parse(), "parse")
    names = list(manager._LumoTable) if isinstance(manager._LumoTable, dict) else []
    q = harness.Reader(data[-12:])
    names += ["../escape", "..", "", os.fsdecode(b"\xfe")]
    calls = [
        lambda: check_record(manager.getLumoList(True), "getLumoList"),
        lambda: check_record(manager.getLumoInfo(q.pick(names)), "getLumoInfo"),
        lambda: check_record(manager._selectLumo(q.pick(names)), "_selectLumo"),
        lambda: check_record(manager.saveLumoFile(q.pick(names)), "saveLumoFile"),
        lambda: check_record(manager.saveLumoFile(q.pick(names), check=False,
                                                  context=manager._LumoTable.get(q.pick(names))),
                             "saveLumoFile(context)"),
        lambda: check_record(manager.deleteLumoInfo(q.pick(names)), "deleteLumoInfo"),
        lambda: check_record(manager.setLumoInfo(q.pick(names), [5.0, 5.0], [-45.0, 45.0],
                                                 [-45.0, 45.0], [0, 5, 15, 10], [0, 5, 15, 10],
                                                 newKitName=q.pick(names + [None])),
                             "setLumoInfo"),
        lambda: manager.computeLumoFullName(q.pick(names)),
    ]
    for _ in range(4):
        try:
            calls[q.below(len(calls))]()
        except harness.NEVER:
            raise
        except KIT_ERRORS:
            pass


if __name__ == "__main__":
    harness.main(one_input, "kit_csv",
                 tokens=["LUMO_NAME", "DEV_TYPE", "TYPE", "SPACING", "STEERING_H", "STEERING_V",
                         "OFFSET_TX", "OFFSET_RX", "\r\n"])
