"""The calibration reader converts plain decimal texts and splits plain lines in C++; every value,
row and error must stay the one the host's int(), float() and csv.reader give."""
import csv
import io
import math

import pytest

from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

LAYOUT = (2, 1, 4)

FLOAT_TEXTS = [
    "1", "-0", "+0.0", "0.1", "-2.5", "1e5", "1E-5", "1e+5", ".5", "5.", "-.5e-3", "007.50",
    "9007199254740993", "0.1000000000000000055511151231257827", "123456789012345678901234567890",
    "1.7976931348623157e308", "1.7976931348623159e308", "1e309", "-1e400", "2.2250738585072014e-308",
    "2.2250738585072011e-308", "4.9e-324", "1e-400", "-0e-5",
    " 1.5", "1.5 ", "\t2", "1_000.5", "1__0", "inf", "-Infinity", "nan", "NaN", "+-1", "1e", "e5",
    ".", "", "-", "0x10", "1e-5_0", "١٢٣", "1.5\u00a0", "Ⅻ", "1.0\u200b",
]

INT_TEXTS = [
    "0", "-0", "+7", "007", "-2147483648", "999999999999999999", "-999999999999999999",
    "1000000000000000000", "-9223372036854775809", "123456789012345678901234567890",
    " 5", "5 ", "1_000", "1.0", "1e3", "", "+", "-", "٣", "0x1f", "inf", "１２",
]


def host(convert, text):
    try:
        return convert(text)
    except ValueError:
        return ValueError


def read_data_row(write_cali, cali_lines, int_text="5", float_text="0.5"):
    """Parses the standard table plus one DATA row; returns (record or None, RetMsg)."""
    extra = "DATA,TX,x,1,x,1,x,9,x,x,1.0,x,7,x,9,x,%s,5,x,%s,0.5" % (int_text, float_text)
    write_cali(cali_lines(layout=LAYOUT) + [extra])
    m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT)
    ret = m.parse(28)
    steps = m._CaliTable["BOARD_1"]["TX"]["DATA_CHIP_1"]
    return steps.get("COM_9", {}).get("9_10_7"), ret.RetMsg


def same_number(a, b):
    if isinstance(a, float):
        return type(b) is float and (a == b or math.isnan(a) and math.isnan(b)) and \
            math.copysign(1, a) == math.copysign(1, b)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("text", FLOAT_TEXTS)
def test_float_fields_read_as_the_host_reads_them(files_dir, write_cali, cali_lines, text):
    expected = host(float, text)
    record, msg = read_data_row(write_cali, cali_lines, float_text=text)
    if expected is ValueError:
        assert (record, msg) == (None, "parse exception")
    else:
        assert msg == "" and same_number(expected, record[2]), (record, expected)


@pytest.mark.parametrize("text", INT_TEXTS)
def test_int_fields_read_as_the_host_reads_them(files_dir, write_cali, cali_lines, text):
    expected = host(int, text)
    record, msg = read_data_row(write_cali, cali_lines, int_text=text)
    if expected is ValueError:
        assert (record, msg) == (None, "parse exception")
    else:
        assert msg == "" and same_number(expected, record[0]), (record, expected)


@pytest.mark.parametrize("gain, phase", [
    ("1e308", "0"),  # int(gain * 10) of an infinity fails
    ("nan", "0"),
    ("9.2e17", "1"),  # beyond 64 bits: the host's exact integer
    ("1e300", "1"),
    (" -0.25", "+45"),  # texts only the host converts
    ("2.5", "99999999999999999999"),
])
def test_data_record_key_beyond_plain_values(files_dir, write_cali, cali_lines, gain, phase):
    try:
        key = "9_%d_%d" % (int(float(gain) * 10), int(phase))
    except (OverflowError, ValueError):
        key = None
    extra = "DATA,TX,x,1,x,1,x,9,x,x,%s,x,%s,x,9,x,1,5,x,0.5,0.5" % (gain, phase)
    write_cali(cali_lines(layout=LAYOUT) + [extra])
    m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT)
    ret = m.parse(28)
    steps = m._CaliTable["BOARD_1"]["TX"]["DATA_CHIP_1"]
    if key is None:
        assert ret.RetMsg == "parse exception" and "COM_9" not in steps
    else:
        assert ret.RetMsg == "" and list(steps["COM_9"]) == [key]


def reference_rows(text):
    """The rows the host's reader gives for the stream text, NULs dropped per line."""
    return list(csv.reader(line.replace("\0", "") for line in io.StringIO(text, newline="")))


@pytest.mark.parametrize("lines", [
    # Quoted fields, one spanning lines, with doubled quotes and commas; rows after it are
    # split in C++ again.
    ['SN,"S\nN"', 'REALVER,"x ""y"", z"', "TEMP,1", "END"],
    # Non-ASCII texts of every character width.
    ["SN,Ünïcødé ✓ 𝄞", "REALVER,ß,é", "END"],
    # A NUL inside a quoted field and before a comma.
    ['SN,"a\0b",c', "REALVER,r\0,s", "END"],
    # Blanks kept, empty fields kept, trailing commas.
    ["SN, S N ,", "REALVER,,", "END"],
])
def test_rows_split_as_the_host_splits_them(files_dir, lines):
    text = "\r\n".join(lines) + "\r\n"
    rows = [r for r in reference_rows(text) if r]
    m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT, fetchCsvFromFile=False)
    assert m.parse(28, io.StringIO(text, newline="")).RetCode is RetCode.OK
    table = m._CaliTable
    for row in rows:
        if row[0] in ("SN", "REALVER"):
            assert table[row[0]] == row[1]


def test_line_breaks_inside_a_stream_line_fail_as_the_host_fails(files_dir):
    m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT, fetchCsvFromFile=False)
    with pytest.raises(csv.Error):
        list(csv.reader(["SN,a\rb\n", "END\n"]))
    assert m.parse(28, ["SN,a\rb\n", "END\n"]).RetMsg == "parse exception"
    assert m.parse(28, [b"SN,x\n"]).RetMsg == "parse exception"  # lines must be texts
    assert m.parse(28, ["VER,1\n", "", "END"]).RetCode is RetCode.OK


def test_field_size_limit_is_the_hosts(files_dir):
    m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT, fetchCsvFromFile=False)
    old = csv.field_size_limit(8)
    try:
        # A long line of short fields is read; a field over the limit fails as csv fails.
        assert m.parse(28, ["DR,1,2,3,4,5,6,7,8\n", "END\n"]).RetCode is RetCode.OK
        assert m._CaliTable["DR"] == {"RX": [1.0, 2.0], "TX": [3.0, 4.0]}
        assert m.parse(28, ["SN,123456789\n", "END\n"]).RetMsg == "parse exception"
    finally:
        csv.field_size_limit(old)
