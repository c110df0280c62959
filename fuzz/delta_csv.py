"""Fuzz target: the delta-frequency CSV file of a dual-channel converter."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from orvocore.QelUtils import RetType  # noqa: E402
from orvocore.qeldev import QelTableManager as T  # noqa: E402

SERIALS = ["SN", os.fsdecode(b"SN\xfe"), "..", "../keep", "./SN", "SN\x00", "\ud800"]


def one_input(data):
    sn = SERIALS[data[0] % len(SERIALS)] if data else "SN"
    if "/" not in sn and sn not in ("..",) and "\x00" not in sn and "\ud800" not in sn:
        with open(os.path.join(os.environ["ORVOCORE_FILES_DIR"], sn + ".csv"), "wb") as f:
            f.write(data[1:])
    table = T.UDDeltaFreqTableManager(sn)
    ret = table.parse()
    if not isinstance(ret, RetType):
        raise AssertionError("parse returned %r" % (ret,))
    value = table.getUDDeltaFreq().RetData
    if type(value) is not int:
        raise AssertionError("delta frequency %r is not an int" % (value,))


if __name__ == "__main__":
    harness.main(one_input, "delta_csv", tokens=["#", "SN", "500000"])
