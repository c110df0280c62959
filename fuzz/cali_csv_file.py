"""Fuzz target: a calibration CSV file in the files directory, found by serial number and
frequency, parsed (and exported to its JSON twin), then queried."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from cali_tables import check_record, layout, query_all  # noqa: E402
from orvocore.qeldev import QelTableManager as T  # noqa: E402

# Serial numbers: plain, with undecodable bytes, and ones that would lead out of the directory.
SERIALS = ["SN", os.fsdecode(b"SN\xff"), "..", "../keep", "SN/..", "*", "SN\ud800"]


def one_input(data):
    reader = harness.Reader(data[:5])
    sn = reader.pick(SERIALS)
    rf_layout = layout(reader)
    if "/" not in sn and sn != ".." and "\ud800" not in sn:
        with open(os.path.join(os.environ["ORVOCORE_FILES_DIR"], sn + "_28GHz.csv"), "wb") as f:
            f.write(data[5:])
    export = reader.below(2) == 1
    manager = T.CalibrationTableManager(sn, 28, lambda: rf_layout)
    ret = manager.parse(28, exportToJson=export)
    check_record(ret, "parse")
    if ret.RetCode == 0:
        query_all(manager, harness.Reader(data[-16:]))


if __name__ == "__main__":
    harness.main(one_input, "cali_csv_file",
                 tokens=["VER", "SN", "FCENTER", "DR", "OFFSET_TX", "OFFSET_RX", "COMDR", "ELEDR",
                         "TEMPADC", "TC", "COMSTEPDR", "DATA", "END", "2.1.0", "TX", "RX"])
