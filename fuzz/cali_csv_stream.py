"""Fuzz target: a calibration table read from a caller's text stream (any text, lone
surrogates included), then queried."""
import io
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from cali_tables import check_record, layout, query_all  # noqa: E402
from orvocore.qeldev import QelTableManager as T  # noqa: E402


def one_input(data):
    reader = harness.Reader(data[:4])
    rf_layout = layout(reader)
    text = data[4:].decode("utf-8", "surrogateescape")
    export = reader.below(2) == 1
    manager = T.CalibrationTableManager("SN", 28, lambda: rf_layout, fetchCsvFromFile=False)
    stream = io.StringIO(text, newline="")
    ret = manager.parse(28, fileObject=stream, exportToJson=export)
    check_record(ret, "parse")
    if stream.closed:
        raise AssertionError("the caller's stream was closed")
    if ret.RetCode == 0:
        query_all(manager, harness.Reader(data[-16:]))


if __name__ == "__main__":
    harness.main(one_input, "cali_csv_stream",
                 tokens=["VER", "SN", "FCENTER", "DR", "OFFSET_TX", "OFFSET_RX", "COMDR", "ELEDR",
                         "TEMPADC", "TC", "COMSTEPDR", "DATA", "END", "2.1.0", "\udcff"])
