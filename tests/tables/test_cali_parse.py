"""Reading a calibration CSV file into the table, the header check and the JSON twin."""
import decimal
import io
import json
import os

import pytest

from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

LAYOUT = (2, 1, 4)


@pytest.fixture
def manager(files_dir):
    def make(sn="SN", freq=28, layout=LAYOUT, **kw):
        return T.CalibrationTableManager(sn, freq, lambda: layout, **kw)
    return make


def errors(log):
    return [m for name, level, m in log() if name == "CaliTbl" and level == "ERROR"]


def test_full_table_model(manager, write_cali, cali_lines, log):
    path = write_cali(cali_lines())
    m = manager()
    ret = m.parse(28)
    assert ret.RetCode is RetCode.OK and ret.RetMsg == "" and ret.RetData is None
    assert m.path_cali == str(path)
    t = m._CaliTable
    assert list(t) == ["VER", "REALVER", "SN", "FCENTER", "DR", "BOARD_1", "BOARD_2"]
    assert t["VER"] == "2.1.0" and t["FCENTER"] == "28" and t["SN"] == "SN"
    assert list(t["DR"].items()) == [("RX", [-10.0, 5.0]), ("TX", [-9.5, 6.0])]
    # Offsets: board after board, channel after channel, from the layout.
    assert t["BOARD_2"]["TX"]["OFFSET_CHIP_1"] == {"CHANNEL_%d" % c: 3 + c for c in range(1, 5)}
    assert t["BOARD_1"]["RX"]["OFFSET_CHIP_1"]["CHANNEL_4"] == 103
    tx1 = t["BOARD_1"]["TX"]
    assert list(tx1) == ["OFFSET_CHIP_1", "COMDR", "ELEDR", "TEMPADC", "TC", "COMSTEPDR",
                         "DATA_CHIP_1"]
    assert tx1["COMDR"] == [-6.0, 11.0]  # the two empty trailing fields are skipped
    assert tx1["ELEDR"] == [8.0]
    assert (tx1["TEMPADC"], t["BOARD_1"]["RX"]["TEMPADC"]) == ("31", "31")
    assert (tx1["TC"], t["BOARD_1"]["RX"]["TC"]) == (["1", "3"], ["2", "11"])
    assert tx1["COMSTEPDR"] == {"COM_1": ["10.5", "2.0"], "COM_2": ["6.0", "-3.5"],
                                "COM_3": ["12.0", "5.0"]}
    assert tx1["DATA_CHIP_1"]["COM_2"]["3_25_180"] == [1, 3, 1.5, -1.5]
    assert list(tx1["DATA_CHIP_1"]["COM_1"]) == ["1_25_0", "2_25_90", "3_25_180", "4_25_270"]
    msgs = [m for name, _, m in log() if name == "CaliTbl"]
    assert "Cali file path: %s" % path in msgs
    assert "RXmode DR: {-10.000000~5.000000}" in msgs and "VER: 2.1.0" in msgs
    assert msgs[-1] == "%s parsing done" % path


@pytest.mark.parametrize("channel, gain, phase, key", [
    ("2", "3.5", "45", "2_35_45"),
    ("2", "-0.25", "45", "2_-2_45"),
    ("2", "0.29", "045", "2_2_45"),
    ("2", "-0.05", "0", "2_0_0"),
    ("07", " 4.35 ", " -90 ", "07_43_-90"),
])
def test_data_record_key(manager, write_cali, cali_lines, channel, gain, phase, key):
    row = "DATA,TX,x,1,x,1,x,%s,x,x,%s,x,%s,x,9,x,1,2,x,1e-5,3" % (channel, gain, phase)
    write_cali(cali_lines()[:-1] + [row, "END"])
    m = manager()
    assert m.parse(28).RetCode is RetCode.OK
    assert m._CaliTable["BOARD_1"]["TX"]["DATA_CHIP_1"]["COM_9"][key] == [1, 2, 1e-05, 3.0]


TOO_LOW = "Version of Cali table is too low, please upgrade it."


@pytest.mark.parametrize("ver, sn, fcenter, message", [
    ("2.1.0", "SN", "28", None),
    ("3.0.0", "SN", "28.0", None),
    ("2.0.0", "SN", " 28 ", None),
    ("1.9.9", "SN", "28", TOO_LOW),
    ("2.0", "SN", "28", TOO_LOW),
    ("10.0.0", "SN", "28", None),  # compared number by number, not as text
    ("2.x", "SN", "28", TOO_LOW),  # not dot-separated numbers
    ("2.1.0", "sn", "28", "Wrong SN!"),
    ("2.1.0", "SN", "27.95", "Wrong Freq"),
    ("0.1", "sn", "27.95", TOO_LOW),  # the first failing test names the record
    ("2.1.0", "sn", "27.95", "Wrong SN!"),
])
def test_header_check(manager, write_cali, cali_lines, log, ver, sn, fcenter, message):
    write_cali(cali_lines(ver=ver, sn=sn, fcenter=fcenter))
    m = manager()
    ret = m.parse(28)
    if message is None:
        assert ret.RetCode is RetCode.OK
        return
    assert ret.RetCode is RetCode.ERROR_BF_CALI_INCOMPLTE and ret.RetMsg == message
    assert ret.RetData is None
    assert errors(log) == ["[RetType] ERROR_BF_CALI_INCOMPLTE, " + message]
    # Reading stopped at the first COMDR row: nothing of it or after it is stored.
    assert "OFFSET_CHIP_1" in m._CaliTable["BOARD_1"]["TX"]
    assert "COMDR" not in m._CaliTable["BOARD_1"]["TX"]


def test_header_rows_after_first_range_row_are_ignored(manager, write_cali, cali_lines):
    lines = cali_lines()
    write_cali(lines[:-1] + ["VER,0.1", "SN,other", "END"])
    m = manager()
    assert m.parse(28).RetCode is RetCode.OK
    assert (m._CaliTable["VER"], m._CaliTable["SN"]) == ("2.1.0", "SN")

    # Header only after the first COMDR row: the check finds no VER.
    write_cali(lines[4:] + lines[:4])
    ret = m.parse(28)
    assert ret.RetCode is RetCode.ERROR_BF_CALI_PARSE and ret.RetMsg == "parse exception"


def test_table_without_range_rows_is_not_checked(manager, write_cali):
    write_cali(["SN,foreign", "VER,0.0.1", "DR,1,2,3,4", "END"])
    m = manager()
    assert m.parse(28).RetCode is RetCode.OK
    assert m._CaliTable["SN"] == "foreign"


def test_end_row_and_broken_file(manager, write_cali, cali_lines, log):
    lines = cali_lines()
    write_cali(lines[:6] + ["END"] + lines[6:-1])
    m = manager()
    assert m.parse(28).RetCode is RetCode.OK
    assert "COMDR" in m._CaliTable["BOARD_2"]["RX"]  # rows after END are read

    write_cali(lines[:-1])
    ret = m.parse(28)
    assert ret.RetCode is RetCode.ERROR_BF_CALI_PARSE
    assert ret.RetMsg == "cali file is broken"
    assert errors(log)[-1] == "cali file is broken"
    assert "DATA_CHIP_1" in m._CaliTable["BOARD_2"]["RX"]  # every row was read


@pytest.mark.parametrize("bad_rows, stored, missing", [
    # Seven of eight offsets: the first board and three channels of the second stay.
    (["OFFSET_TX,1,2,3,4,5,6,7"], ("BOARD_2", "TX", "OFFSET_CHIP_1", "CHANNEL_3"), "CHANNEL_4"),
    (["OFFSET_TX,1,2,3,4,5,3.0,7,8"], ("BOARD_2", "TX", "OFFSET_CHIP_1", "CHANNEL_1"),
     "CHANNEL_2"),
    (["TEMPADC,x,3,x,37"], ("VER",), "BOARD_3"),
    (["DR,1,2,3,4", "DR,1,2,3,4"], ("DR", "TX"), None),
    (["DR,1,2,3"], ("DR", "RX"), "TX"),
    (["COMDR,TX,x,1,x,1,a"], ("BOARD_1", "TX"), None),
    (["OFFSET_TX,1,2,3,4,5,6,7,8", "DATA,TX,x,1,x,1,x,1,x,x,2.5,x,0,x,1,x,1,2,x,3"],
     ("BOARD_1", "TX", "OFFSET_CHIP_1"), "DATA_CHIP_1"),
])
def test_failed_reading_keeps_partial_table(manager, write_cali, log, bad_rows, stored, missing):
    write_cali(["VER,2.1.0", "SN,SN", "FCENTER,28"] + bad_rows + ["END"])
    m = manager()
    ret = m.parse(28)
    assert ret.RetCode is RetCode.ERROR_BF_CALI_PARSE
    assert ret.RetMsg == "parse exception"
    record = [r for r in log() if r[2] == "parse exception"]
    assert record and record[0][:2] == ("CaliTbl", "ERROR")
    node = m._CaliTable
    assert node["VER"] == "2.1.0"
    for key in stored[:-1]:
        node = node[key]
    assert stored[-1] in node
    if missing:
        assert missing not in node


@pytest.mark.parametrize("fields, rx, tx", [
    ("-10,5.5,-9.5,6", "{-10.000000~5.500000}", "{-9.500000~6.000000}"),
    ("-nan,inf, 1e-7 ,-inf", "{nan~inf}", "{0.000000~-inf}"),
])
def test_dr_row_debug_lines(manager, write_cali, log, fields, rx, tx):
    write_cali(["DR," + fields, "END"])
    assert manager().parse(28).RetCode is RetCode.OK
    lines = [m for name, level, m in log() if name == "CaliTbl" and level == "DEBUG"]
    assert lines == ["RXmode DR: " + rx, "TXmode DR: " + tx]


def test_offset_row_counts_the_layout_as_the_host_does(manager, write_cali):
    # A layout count is not converted: one that is no integer cannot be counted up to.
    write_cali(["OFFSET_TX,1,2,3,4,5,6,7,8", "END"])
    for count in ("2", decimal.Decimal(2)):
        assert manager(layout=(count, 1, 4)).parse(28).RetMsg == "parse exception"
    m = manager(layout=(True, 1, 4))
    assert m.parse(28).RetCode is RetCode.OK
    assert list(m._CaliTable) == ["BOARD_1"]


def test_offset_row_extra_fields_are_not_read(manager, write_cali):
    write_cali(["OFFSET_RX,1,2,3,4,5,6,7,8,oops", "END"])
    m = manager()
    assert m.parse(28).RetCode is RetCode.OK
    assert list(m._CaliTable["BOARD_2"]["RX"]["OFFSET_CHIP_1"].values()) == [5, 6, 7, 8]


def test_repeated_text_pair_is_never_merged(manager, write_cali, cali_lines, log):
    # A second TC for the same board: its two-character texts must not become keys.
    lines = cali_lines(layout=(1, 1, 4))
    write_cali(lines[:-1] + ["TC,x,1,x,12,34,56,78", "END"])
    m = manager(layout=(1, 1, 4))
    assert m.parse(28).RetMsg == "parse exception"
    tx = m._CaliTable["BOARD_1"]["TX"]
    assert tx["TC"] == ["1", "3"] and "1" not in tx
    assert "__updateDict exception with key:TC, value:['12', '34']" in errors(log)


@pytest.mark.parametrize("repeat, key, value", [
    ("VER,2.2.0", "VER", "'2.2.0'"),
    ("REALVER,x", "REALVER", "'x'"),
    ("DR,1,2,3,4", "RX", "[1.0, 2.0]"),
    ("OFFSET_RX,9,9,9,9", "CHANNEL_1", "9"),
    ("COMDR,RX,x,1,x,1,2", "COMDR", "[1.0, 2.0]"),
    ("ELEDR,TX,x,1,x,3", "ELEDR", "[3.0]"),
    ("TEMPADC,x,1,x,99", "TEMPADC", "'99'"),
    ("COMSTEPDR,TX,x,1,x,x,2,x,12,x,34", "COM_2", "['12', '34']"),  # a text pair
])
def test_repeated_leaf_fails_the_reading(manager, write_cali, cali_lines, log, repeat, key,
                                         value):
    # The repeat comes after its board exists, so only the repeat itself can fail the row.
    lines = cali_lines(layout=(1, 1, 4))
    at = 2 if repeat.startswith(("VER", "REALVER")) else len(lines) - 1
    write_cali(lines[:at] + [repeat] + lines[at:])
    m = manager(layout=(1, 1, 4))
    assert m.parse(28).RetMsg == "parse exception"
    assert "__updateDict exception with key:%s, value:%s" % (key, value) in errors(log)


def test_repeated_data_record_is_replaced(manager, write_cali, cali_lines):
    row = "DATA,TX,x,1,x,1,x,1,x,x,2.5,x,0,x,1,x,%d,0,x,0,0"
    write_cali(cali_lines()[:-1] + [row % 7, row % 8, "END"])
    m = manager()
    assert m.parse(28).RetCode is RetCode.OK
    assert m._CaliTable["BOARD_1"]["TX"]["DATA_CHIP_1"]["COM_1"]["1_25_0"][0] == 8


def test_nul_characters_blank_lines_and_line_ends(manager, write_cali, cali_lines):
    lines = cali_lines()
    noisy = ["\0" + lines[0].replace(".", ".\0"), ""] + lines[1:5] + ["", "D\0R,1,2,3,4"] + lines[5:]
    noisy = [l for l in noisy if not l.startswith("DR,")]
    for newline in ("\n", "\r", "\r\n"):
        write_cali(noisy, newline=newline)
        m = manager()
        assert m.parse(28).RetCode is RetCode.OK, newline
        assert m._CaliTable["VER"] == "2.1.0"
        assert m._CaliTable["DR"] == {"RX": [1.0, 2.0], "TX": [3.0, 4.0]}


def test_quoted_fields(manager, write_cali):
    write_cali(['SN,"a,b"', 'REALVER,"x ""y"""', "END"])
    m = manager()
    assert m.parse(28).RetCode is RetCode.OK
    assert (m._CaliTable["SN"], m._CaliTable["REALVER"]) == ("a,b", 'x "y"')


def test_no_file_for_frequency(manager, write_cali, cali_lines, log):
    write_cali(cali_lines())
    m = manager()
    m.parse(28)
    table = m._CaliTable
    ranges, offsets = m.getCOMDR().RetData, m._getBoardsOffset([1])
    ret = m.parse(27)
    assert ret.RetCode is RetCode.ERROR_BF_CALI_PATH
    assert ret.RetMsg == "Can not find file for Cali table"
    assert errors(log)[-1] == "Can not find file for Cali table"
    assert ("CaliTbl", "INFO", "Cali file path: False") in log()
    assert m._CaliTable is table and m.path_cali.endswith("SN_28GHz.csv")
    assert m._searchCaliFile() is False  # the search now looks for 27
    # The caches were reset all the same: the kept table is read afresh.
    assert m.getCOMDR().RetData is not ranges and m.getCOMDR().RetData == ranges
    assert m._getBoardsOffset([1]) is not offsets


def test_stream_parse(manager, write_cali, cali_lines, files_dir):
    write_cali(cali_lines(fcenter="28"))
    m = manager(freq=28)
    m.parse(28)
    before = m._CaliTable
    stream = io.StringIO("\n".join(cali_lines(fcenter="28", sn="SN")))
    ret = m.parse(99, fileObject=stream)
    assert ret.RetCode is RetCode.OK and not stream.closed
    assert m._CaliTable is not before and m._CaliTable["VER"] == "2.1.0"
    # The frequency argument of a stream parse is not used: 28 is still held.
    assert m._searchCaliFile().endswith("SN_28GHz.csv")
    ret = m.parse(99, io.StringIO("\n".join(cali_lines(fcenter="99"))))
    assert ret.RetMsg == "Wrong Freq"


def test_stream_parse_without_files_directory(files_dir, cali_lines, log):
    m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT, fetchCsvFromFile=False)
    assert not hasattr(m, "path_cali")
    ret = m.parse(28, io.StringIO("\n".join(cali_lines())), True)
    assert ret.RetCode is RetCode.OK
    assert [l for l in log() if l[1] == "WARNING"]  # export skipped, nothing written
    assert list(files_dir.iterdir()) == []
    with pytest.raises(AttributeError):
        m.parse(28)


def test_stream_export_never_overwrites_earlier_twin(manager, write_cali, cali_lines):
    path = write_cali(cali_lines())
    m = manager()
    m.parse(28, exportToJson=True)
    twin = path.with_suffix(".json")
    before = twin.read_bytes()
    ret = m.parse(28, io.StringIO("VER,2.1.0\nEND\n"), True)
    assert ret.RetCode is RetCode.OK
    assert twin.read_bytes() == before


def test_json_twin_format(tmp_path, monkeypatch, cali_lines):
    # A directory whose name holds "csv": only the file's own suffix changes.
    directory = tmp_path / "csv_tables.csv"
    directory.mkdir()
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(directory))
    lines = cali_lines()
    lines.insert(1, "REALVER,Grüße ✓")
    lines.pop(2)
    (directory / "SN_28GHz.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT)
    assert m.parse(28, exportToJson=True).RetCode is RetCode.OK
    twin = directory / "SN_28GHz.json"
    data = twin.read_bytes()
    assert data == json.dumps(m._CaliTable, indent=4, ensure_ascii=False).encode("utf-8")
    assert not data.endswith(b"\n") and "Grüße ✓".encode() in data
    assert b'\n    "DR": {\n        "RX": [\n            -10.0,\n' in data
    assert json.loads(data) == m._CaliTable


def test_json_twin_numbers(manager, write_cali, files_dir):
    write_cali(["DR,-nan,inf, 1e-5 ,-inf", "TEMPADC,x,1,x,x", "END"])
    assert manager().parse(28, exportToJson=True).RetMsg == "parse exception"
    assert (files_dir / "SN_28GHz.json").read_text() == (
        '{\n    "DR": {\n        "RX": [\n            NaN,\n            Infinity\n        ],\n'
        '        "TX": [\n            1e-05,\n            -Infinity\n        ]\n    }\n}')


def test_file_name_with_undecodable_bytes(files_dir, write_cali, cali_lines):
    # The file system may hold names that are no valid text; the host lists them escaped.
    name = os.fsdecode(b"SN_M\xfcller_27GHz.csv")
    write_cali(cali_lines(fcenter="27"), name=name)
    m = T.CalibrationTableManager("SN", 27, lambda: LAYOUT)
    assert m._freq_list == [27.0]
    assert m.parse(27, exportToJson=True).RetCode is RetCode.OK
    assert m.path_cali == str(files_dir / name)
    twin = files_dir / os.fsdecode(b"SN_M\xfcller_27GHz.json")
    assert json.loads(twin.read_text(encoding="utf-8")) == m._CaliTable


def test_json_twin_of_failed_and_empty_reading(manager, write_cali, files_dir):
    write_cali(["VER,2.1.0", "DR,1,x"])
    m = manager()
    assert m.parse(28, exportToJson=1).RetMsg == "parse exception"
    assert json.loads((files_dir / "SN_28GHz.json").read_text()) == {"VER": "2.1.0", "DR": {}}
    write_cali([""])
    assert m.parse(28, exportToJson=True).RetMsg == "cali file is broken"
    assert (files_dir / "SN_28GHz.json").read_text() == "{}"


def test_polar_manager_never_changes_builtin_table(files_dir, cali_lines):
    snapshot = json.dumps(T.quillet_cali)
    m = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 4), support_polar=True)
    assert m.parse(28, io.StringIO("VER,2.1.0\nDR,1,2,3,4\nEND\n")).RetCode is RetCode.OK
    assert m._CaliTable is not T.quillet_cali and m._CaliTable["VER"] == "2.1.0"
    assert json.dumps(T.quillet_cali) == snapshot
    with pytest.raises(AttributeError):  # no files directory to search
        m.parse(28)


def test_web_mode_parse_sets_store_frequency(files_dir, fake_db):
    m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT, is_web_mode=True)
    ret = m.parse(29.5)
    assert ret.RetCode is RetCode.OK and not hasattr(m, "_CaliTable")
    fake_db.values[("GENERAL", "VER")] = "2.5.0"
    assert m.queryCaliTableVer().RetData == "2.5.0"
    request, _ = fake_db.calls[-1]
    assert request == {"sn": "SN", "frequency": 29.5, "category": "GENERAL", "query": ["VER"]}
    assert m.parse(28, io.StringIO("VER,2.1.0\nEND\n")).RetCode is RetCode.OK
    assert m._CaliTable == {"VER": "2.1.0"}


def test_update_dict(manager, log):
    m = manager(fetchCsvFromFile=False)
    update = m._CalibrationTableManager__updateDict
    table = {}
    update(table, "A", {"x": 1})
    level = table["A"]
    update(table, "A", {})
    assert table["A"] is level and level == {"x": 1}
    table["B"] = None
    update(table, "B", 5)
    assert table["B"] == 5
    for bad in ([("k", "v")], "ab", 6):
        with pytest.raises(Exception, match="^__updateDict exception$"):
            update(table, "B", bad)
    assert table == {"A": {"x": 1}, "B": 5}
    with pytest.raises(Exception, match="__updateDict exception"):
        update([], "k", 1)
    assert errors(log)[-1] == "__updateDict exception with key:k, value:1"
