"""Construction, table sources, the file search and the small source operations."""
import json
import os

import pytest

from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

FIXED = [26.5, 27.0, 27.5, 28.0, 28.5, 29.0, 29.5]


def layout(*values):
    calls = []

    def provider():
        calls.append(1)
        return values
    provider.calls = calls
    return provider


def touch(directory, *names):
    for name in names:
        (directory / name).write_text("END\n")


@pytest.mark.parametrize("kw, present, absent", [
    (dict(support_polar=True), ["_CaliTable"], ["defaultDir", "path_cali"]),
    (dict(support_polar=True, is_web_mode=True), ["_CaliTable"], ["defaultDir", "path_cali"]),
    (dict(is_web_mode=True), [], ["_CaliTable", "defaultDir", "path_cali"]),
    (dict(), ["_CaliTable", "defaultDir", "path_cali"], []),
    (dict(fetchCsvFromFile=False), ["_CaliTable"], ["defaultDir", "path_cali"]),
])
def test_table_source_sets_only_its_attributes(files_dir, fake_db, kw, present, absent):
    provider = layout(2, "3", 4.0)
    m = T.CalibrationTableManager("SN", 28, provider, **kw)
    assert provider.calls == [1]
    assert (m._num_board, m._num_ic_per_board, m._num_channel_per_ic) == (2, "3", 4.0)
    assert m.sn == "SN" and m._cali_table_ver_limit == "2.0.0"
    for name in present:
        assert hasattr(m, name), name
    for name in absent:
        assert not hasattr(m, name), name
    if kw.get("support_polar"):
        assert m._CaliTable is T.quillet_cali and m._freq_list == FIXED
        assert fake_db.table_names == []
    elif kw.get("is_web_mode"):
        assert fake_db.table_names == ["calibration"] and m._freq_list == []
    elif "defaultDir" in present:
        assert m.defaultDir == files_dir and m.path_cali == ""
        assert m._CaliTable == {}


def test_polar_managers_share_builtin_table(files_dir):
    a = T.CalibrationTableManager("A", 28, layout(1, 1, 4), True)
    b = T.CalibrationTableManager("B", 27, layout(1, 1, 4), True)
    assert a._CaliTable is b._CaliTable is T.quillet_cali
    assert a.getFrequencyList().RetData is a._freq_list
    assert a.getFrequencyList(True).RetData == FIXED
    ret = a.queryCaliTableVer()
    assert ret.RetCode is RetCode.OK and ret.RetData == "3.0.0"
    with pytest.raises(AttributeError):
        a.checkCaliTableLocation()


def test_polar_and_web_flags(files_dir, fake_db):
    m = T.CalibrationTableManager("SN", 28, layout(1, 1, 4), True, True)
    assert m.getFrequencyList().RetData == FIXED
    assert m.checkCaliTableLocation().RetData is True
    ret = m.queryCaliTableVer()
    assert ret.RetCode is RetCode.ERROR_BF_CALI_INCOMPLTE
    assert ret.RetMsg == "Can not found any calibration table"
    assert fake_db.calls == []


@pytest.mark.parametrize("bad, error", [((1, 2), ValueError), ((1, 2, 3, 4), ValueError),
                                        (5, TypeError)])
def test_layout_must_unpack_into_three(files_dir, bad, error):
    with pytest.raises(error):
        T.CalibrationTableManager("SN", 28, lambda: bad)


def test_layout_provider_error_passes(files_dir):
    def broken():
        raise RuntimeError("no layout")
    with pytest.raises(RuntimeError, match="no layout"):
        T.CalibrationTableManager("SN", 28, broken)


@pytest.mark.parametrize("sn, names, freq, expected_list, chosen", [
    ("SN", ["SN_27.5GHz.csv", "SN_28GHz.csv", "SN_28GHz.json", "XSN_28GHz.csv"], 28,
     [27.5, 28.0], "SN_28GHz.csv"),
    ("SN", ["SN_27.5GHz.csv", "SN_28GHz.csv"], 28.2, [27.5, 28.0], None),
    ("SN", ["SN_rev_b_26.5GHz.csv"], 26.5, [26.5], "SN_rev_b_26.5GHz.csv"),
    ("A1", ["A12_28GHz.csv"], 28.0, [28.0], "A12_28GHz.csv"),
    ("SN", ["SN_28GHz.csv.bak", "sn_28GHz.csv", "SN_28GHz.CSV"], 28, [], None),
    # Characters special to file patterns match only themselves.
    ("S[N]?", ["S[N]?_28GHz.csv", "SN1_28GHz.csv", "SNx_27GHz.csv"], 28, [28.0],
     "S[N]?_28GHz.csv"),
    ("S*", ["S*_29GHz.csv", "SN_28GHz.csv"], 29, [29.0], "S*_29GHz.csv"),
])
def test_file_search(files_dir, sn, names, freq, expected_list, chosen):
    touch(files_dir, *names)
    m = T.CalibrationTableManager(sn, freq, layout(1, 1, 4))
    assert m._freq_list == expected_list
    found = m._searchCaliFile()
    assert found == (str(files_dir / chosen) if chosen else False)


def test_same_frequency_twice_later_listed_wins(files_dir):
    touch(files_dir, "SN_28GHz.csv", "SN_old_28GHz.csv")
    m = T.CalibrationTableManager("SN", 28, layout(1, 1, 4))
    assert m._freq_list == [28.0, 28.0]
    listed = [n for n in os.listdir(files_dir)]
    assert m._searchCaliFile() == str(files_dir / listed[-1])


def test_search_is_not_recursive_and_a_name_without_number_fails(tmp_path, monkeypatch):
    directory = tmp_path / "lab_27GHz_files"
    (directory / "sub").mkdir(parents=True)
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(directory))
    touch(directory, "SN28GHz.csv")  # no "_" in the name: no frequency can be read
    with pytest.raises(ValueError):
        T.CalibrationTableManager("SN", 28, layout(1, 1, 4))
    (directory / "SN28GHz.csv").unlink()
    touch(directory / "sub", "SN_28GHz.csv")
    touch(directory, "SN_29GHz.csv")
    m = T.CalibrationTableManager("SN", 29, layout(1, 1, 4))
    assert m._freq_list == [29.0] and m._searchCaliFile().endswith("SN_29GHz.csv")


def test_frequency_text_comes_from_the_file_name_only(tmp_path, monkeypatch):
    directory = tmp_path / "lab_files"
    directory.mkdir()
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(directory))
    # A name without "_" is read whole; the directory's "_" plays no part.
    touch(directory, "28GHz.csv")
    m = T.CalibrationTableManager("28", 28, layout(1, 1, 4))
    assert m._freq_list == [28.0] and m._searchCaliFile() == str(directory / "28GHz.csv")


@pytest.mark.parametrize("sn", ["../files", "..", ".", "sub/SN", "sub\\SN"])
def test_serial_number_never_leaves_files_directory(files_dir, sn):
    (files_dir / "sub").mkdir()
    touch(files_dir / "sub", "SN_28GHz.csv")
    touch(files_dir.parent, "files_28GHz.csv")
    touch(files_dir, "._28GHz.csv", ".._28GHz.csv")
    m = T.CalibrationTableManager(sn, 28, layout(1, 1, 4))
    assert m._freq_list == [] and m._searchCaliFile() is False
    assert m.checkCaliTableLocation().RetData is False


def test_non_numeric_frequency_fails_construction(files_dir):
    touch(files_dir, "SN_27GHz.csv", "SN_newGHz.csv")
    with pytest.raises(ValueError):
        T.CalibrationTableManager("SN", 28, layout(1, 1, 4))
    m = T.CalibrationTableManager("SN", 28, layout(1, 1, 4), fetchCsvFromFile=False)
    with pytest.raises(AttributeError):
        m._searchCaliFile()
    assert m._freq_list == []


def test_missing_files_directory_finds_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(tmp_path / "nowhere"))
    m = T.CalibrationTableManager("SN", 28, layout(1, 1, 4))
    assert m._freq_list == [] and m.checkCaliTableLocation().RetData is False


def test_check_location_and_frequency_list(files_dir):
    m = T.CalibrationTableManager("SN", 28, layout(1, 1, 4))
    assert m.checkCaliTableLocation().RetData is False
    held = m._freq_list
    touch(files_dir, "SN_30GHz.csv", "SN_27GHz.csv")
    ret = m.getFrequencyList()
    assert ret.RetCode is RetCode.OK and ret.RetData is held and held == []
    assert m.getFrequencyList(force_refresh=True).RetData == [27.0, 30.0]
    (files_dir / "SN_27GHz.csv").unlink()
    assert m.getFrequencyList().RetData == [27.0, 30.0]  # the kept list
    assert m.checkCaliTableLocation().RetData is True
    assert m._freq_list == [30.0]  # the check's search replaced it


def test_query_version_file_mode(files_dir, write_cali, cali_lines):
    m = T.CalibrationTableManager("SN", 28, layout(2, 1, 4))
    ret = m.queryCaliTableVer()
    assert ret.RetCode is RetCode.ERROR_BF_CALI_INCOMPLTE
    assert ret.RetMsg == "Can not found any calibration table"
    write_cali(cali_lines(ver="2.3.1"))
    m.parse(28)
    ret = m.queryCaliTableVer()
    assert ret.RetCode is RetCode.OK
    assert (ret.RetMsg, ret.RetData) == ("", "2.3.1")


def test_parse_raw_json(files_dir, write_cali, cali_lines, capsys):
    m = T.CalibrationTableManager("SN", 28, layout(2, 1, 4))
    ret = m.parseRawJson()
    assert ret.RetCode is RetCode.ERROR_BF_CALI_PARSE
    assert ret.RetMsg == "cali file error"
    write_cali(cali_lines())
    write_cali(cali_lines(fcenter="27"), name="SN_27GHz.csv")
    assert m.parseRawJson().RetMsg == "cali file error" and m._freq_list == []
    # Twins, but none of the current frequency: the same record; the list holds the twins'.
    (files_dir / "SN_26GHz.json").write_text("{}")
    ret = m.parseRawJson()
    assert ret.RetCode is RetCode.ERROR_BF_CALI_PARSE and ret.RetMsg == "cali file error"
    assert m._freq_list == [26.0] and m._CaliTable == {}
    (files_dir / "SN_26GHz.json").unlink()

    assert m.parse(28, exportToJson=True).RetCode is RetCode.OK
    expected = json.loads((files_dir / "SN_28GHz.json").read_text())
    (files_dir / "SN_29GHz.json").write_text('["any", "value"]')
    before = m._CaliTable
    ranges, offsets, path = m.getCOMDR().RetData, m._getBoardsOffset([1]), m.path_cali
    ret = m.parseRawJson()
    assert ret.RetCode is RetCode.OK and ret.RetMsg == "" and ret.RetData is None
    assert m._CaliTable == expected and m._CaliTable is not before
    # The caches and the file in use are left as they were.
    assert m.getCOMDR().RetData is ranges and m._getBoardsOffset([1]) is offsets
    assert m.path_cali == path
    assert "BOARD_1" in capsys.readouterr().out
    assert m.getFrequencyList().RetData == [28.0, 29.0]
    assert m.getFrequencyList(True).RetData == [27.0, 28.0]

    # Any JSON value is taken whole; a twin that is no JSON fails to the caller.
    m.parse(29)  # no CSV for 29: the frequency is held all the same
    assert m.parseRawJson().RetCode is RetCode.OK and m._CaliTable == ["any", "value"]
    (files_dir / "SN_29GHz.json").write_text("{broken")
    with pytest.raises(ValueError):
        m.parseRawJson()
    assert m._CaliTable == ["any", "value"]


def test_web_sources(files_dir, fake_db, log):
    m = T.CalibrationTableManager("SN", 28, layout(2, 1, 4), is_web_mode=True)
    assert m.checkCaliTableLocation().RetData is True and fake_db.calls == []
    ret = m.getFrequencyList()
    assert ret.RetData == [27.5, 28.0] and ret.RetData is m._freq_list
    fake_db.freq_list = [30.0, 26.0]
    assert m.getFrequencyList().RetData == [30.0, 26.0]  # asked again, not sorted
    assert [cmd for _, cmd in fake_db.calls] == ["getFreqList", "getFreqList"]
    held = m._freq_list

    fake_db.respond_next({"code": 3, "message": "no table"})
    ret = m.getFrequencyList()
    assert ret.RetCode is RetCode.ERROR_DB_FEEDBACK
    assert ret.RetMsg == "no table"
    assert m._freq_list is held
    assert log()[-1] == ("CaliTbl", "ERROR", "Exception: [RetType] ERROR_DB_FEEDBACK, no table")

    fake_db.values[("GENERAL", "VER")] = "2.2.0"
    assert m.queryCaliTableVer().RetData == "2.2.0"
    fake_db.respond_next("unreachable")
    ret = m.queryCaliTableVer()
    assert ret.RetCode is RetCode.ERROR_DB_SERVER
    assert ret.RetMsg == "DB server connection error"
    # Other failures of the version query become the fixed record, without a log line.
    fake_db.respond_next({"code": 0})
    count = len(log())
    ret = m.queryCaliTableVer()
    assert ret.RetCode is RetCode.ERROR_BF_CALI_INCOMPLTE
    assert ret.RetMsg == "Can not found any calibration table"
    assert len([l for l in log()[count:] if l[0] == "CaliTbl"]) == 0
