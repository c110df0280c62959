"""Fuzz target: a beam-table JSON file in the files directory, loaded for its serial number,
frequency and kit, then read, set and batch-edited."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from orvocore.QelPublic import BeamType, RetCode  # noqa: E402
from orvocore.QelUtils import RetType  # noqa: E402
from orvocore.qeldev import QelTableManager as T  # noqa: E402

BEAM_ERRORS = (LookupError, TypeError, ValueError, ArithmeticError)
KITS = ["", "K", os.fsdecode(b"K\xff"), "../K"]
LAYOUT = (2, 1, 2)
DR = {"TX": [-10, -5], "RX": [-12, -6]}
COMDR = [[[-9.5, -2.0], [-10.5, -1.0]], [[-8.5, -1.0], [-9.5, 0.0]]]
ELEDR = [[7.0, 8.0], [4.0, 5.0]]


def beam_check(mode, gain, theta, phi, extra):
    return RetType(data=(gain, theta, phi))


def ic_check(*args):
    return RetType()


def check_record(ret, what):
    if not isinstance(ret, RetType):
        raise AssertionError("%s returned %r, not a result record" % (what, ret))


def one_input(data):
    r = harness.Reader(data[:2])
    kit = r.pick(KITS)
    if kit == "../K":
        name = "Beam_Configuration_S_28GHz_.._K.json"  # a kit name must never climb out
    else:
        name = "Beam_Configuration_S_28GHz%s.json" % ("_" + kit if kit else "")
    directory = os.path.join(os.environ["ORVOCORE_FILES_DIR"], "BeamTable")
    os.mkdir(directory)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data[2:])
    m = T.BeamPatternTableManager("S", 9, 4, LAYOUT, (beam_check, ic_check))
    m._updateFreq(28.0, DR, COMDR, ELEDR)
    ret = m._load(28.0, kit)
    check_record(ret, "_load")
    if ret.RetCode != RetCode.OK:
        return
    q = harness.Reader(data[-12:])
    calls = [
        lambda: check_record(m.getBeamPattern(q.pick(["TX", "RX", 0, 1, 7]), q.below(6)),
                             "getBeamPattern"),
        lambda: check_record(m.setBeamPattern(q.pick([0, 1]), 1 + q.below(4),
                                              q.pick([BeamType.BEAM, BeamType.CHANNEL, 0, 1]),
                                              q.pick([None, {"db": 3.5, "theta": 10, "phi": 20},
                                                      {"db": q.number(), "theta": q.number(),
                                                       "phi": q.number()}])),
                             "setBeamPattern"),
        lambda: check_record(m._getBatchBeamPattern(), "_getBatchBeamPattern"),
        lambda: m.getBeamIdStorage(),
    ]
    for _ in range(3):
        try:
            calls[q.below(len(calls))]()
        except harness.NEVER:
            raise
        except BEAM_ERRORS:
            pass


if __name__ == "__main__":
    harness.main(one_input, "beam_json",
                 tokens=['"VERSION"', '"v2.0.0"', '"SN"', '"DEV_TYPE"', '"FREQ"', '"LUMO_NAME"',
                         '"TX"', '"RX"', '"beam_type"', '"beam_config"', '"db"', '"theta"',
                         '"phi"', "{", "}", "[", "]", ":", "null", "1e999", "NaN"])
