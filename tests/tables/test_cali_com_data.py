"""COM steps that cover a gain range, and gain/phase correction records."""
import pytest

from orvocore.qeldev import QelTableManager as T

APPEND = "_CalibrationTableManager__appendComDictToList"
STEPS = {"COM_1": ["10.5", "2.0"], "COM_2": ["6.0", "-3.5"], "COM_3": ["12.0", "5.0"]}


def messages(log, level=None):
    return [m for name, lv, m in log() if name == "CaliTbl" and level in (None, lv)]


@pytest.mark.parametrize("low, high, names", [
    (2.0, 6.0, ["COM_1", "COM_2"]),
    (3.0, 10.5, ["COM_1"]),  # bounds count
    (5.0, 12.0, ["COM_3"]),
    (-4.0, 0.0, []),
])
def test_append_com_dict_to_list(files_dir, low, high, names):
    m = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 1), fetchCsvFromFile=False)
    assert getattr(m, APPEND)(STEPS, low, high) == names


def test_append_keeps_mapping_order_and_converts_bounds(files_dir):
    m = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 1), fetchCsvFromFile=False)
    append = getattr(m, APPEND)
    assert append({"COM_3": [" 9 ", 1], "COM_1": [9.0, "1"]}, 1, 9) == ["COM_3", "COM_1"]
    with pytest.raises(ValueError):
        append({"COM_1": ["9", "low"]}, 1, 9)
    with pytest.raises(IndexError):
        append({"COM_1": ["9"]}, 1, 9)
    with pytest.raises(TypeError):
        append({"COM_1": ["9", "1"]}, "1", 9)


def test_search_com_steps_file_mode(file_manager, log):
    m = file_manager()
    assert m._searchComStepDR(1, "TX", 2.0, 6.0) == ["COM_1", "COM_2"]
    assert m._searchComStepDR(2, "RX", 2.0, 6.0, polar="HORIZON") == ["COM_1", "COM_2"]
    assert "Search COMSTEPDR -> COM list: ['COM_1', 'COM_2']" in messages(log, "DEBUG")
    with pytest.raises(KeyError):
        m._searchComStepDR(1, "rx", 2.0, 6.0)
    with pytest.raises(KeyError):
        m._searchComStepDR(3, "TX", 2.0, 6.0)


def test_search_com_steps_web_and_polar(web_manager, fake_db, files_dir):
    m, _ = web_manager((2, 1, 2))
    fake_db.values[("BOARD_2", "RX.COMSTEPDR")] = {"COM_7": ["20", "-20"]}
    assert m._searchComStepDR(2, "RX", 0, 1) == ["COM_7"]
    assert m._searchComStepDR(1, "RX", 2.0, 6.0) == ["COM_1", "COM_2"]
    assert len(fake_db.calls) == 4  # the gain-range build, once
    with pytest.raises(KeyError):
        m._searchComStepDR(1, "rx", 0, 1)
    with pytest.raises(IndexError):
        m._searchComStepDR(3, "RX", 0, 1)
    polar = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 4), True)
    with pytest.raises(KeyError):
        polar._searchComStepDR(1, "TX", 0, 1)


def test_file_com_data_per_board(file_manager, log):
    m = file_manager((2, 1, 2))
    gain, phase = [[2.5, 2.5], [2.5, 2.5]], [[0, 90], [0, 90]]
    result = m._getComData("TX", 2, 1, [1, 2], gain, phase, [["COM_1"], ["COM_2", "COM_1"]])
    table = m._CaliTable
    b1 = table["BOARD_1"]["TX"]["DATA_CHIP_1"]
    b2 = table["BOARD_2"]["TX"]["DATA_CHIP_1"]
    assert result == [{"COM_1": [b1["COM_1"]["1_25_0"], b1["COM_1"]["2_25_90"]]},
                      {"COM_2": [b2["COM_2"]["1_25_0"], b2["COM_2"]["2_25_90"]],
                       "COM_1": [b2["COM_1"]["1_25_0"], b2["COM_1"]["2_25_90"]]}]
    assert list(result[1]) == ["COM_2", "COM_1"]
    assert result[0]["COM_1"][1] is b1["COM_1"]["2_25_90"]
    assert ("[ComData] key: TX, 1/1/[1, 2] gain/phase: [2.5, 2.5]/[0, 90] with com list: "
            "['COM_2', 'COM_1']") in messages(log, "DEBUG")
    assert messages(log, "DEBUG")[-1].startswith("[ComData] Fetched from BOARD_2: {'COM_2': [[2,")


def test_file_com_data_failures(file_manager, log, caplog):
    m = file_manager((2, 1, 2))
    # A missing record is skipped with one error line.
    result = m._getComData("TX", 1, 1, [1, 2], [[2.5, 2.5]], [[0, 91]], [["COM_1"]])
    assert len(result[0]["COM_1"]) == 1
    assert messages(log, "ERROR") == ["[COM_1] Can not find the ComData from key: 2_25_91"]

    # A step the second board lacks: the first board's dictionary is returned.
    args = ("TX", 2, 1, [1], [[2.5], [2.5]], [[0], [0]], [["COM_1"], ["COM_9"]])
    result = m._getComData(*args)
    assert len(result) == 1 and list(result[0]) == ["COM_1"]
    assert messages(log, "ERROR")[-1] == "Exception to fetch ComData"
    assert caplog.records[-1].exc_info is not None  # logged with its traceback

    for bad in [("TX", 2, 1, [2], [[2.5], [2.5]], [[0], [0]], [["COM_1"], ["COM_1"]]),
                ("TX", 2, 1, [1], [], [[0]], [["COM_1"]]),
                ("TX", 1, "chip", [1], [[2.5]], [[0]], [["COM_1"]]),
                ("TX", 1.0, 1, [1], [[2.5]], [[0]], [["COM_1"]])]:
        count = len(messages(log, "ERROR"))
        assert m._getComData(*bad) == []
        assert messages(log, "ERROR")[count:] == ["Exception to fetch ComData"]

    polar = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 4), True)
    assert polar._getComData("TX", 1, 1, [1], [[2.5]], [[0]], [["COM_1"]]) == []


def test_file_com_data_without_channels_reads_no_record(file_manager, log):
    m = file_manager((1, 1, 2))
    # No record key to look up: a step that the table lacks is no failure then.
    result = m._getComData("TX", 1, 1, [], [[]], [[]], [["COM_9", "COM_1"]])
    assert result == [{"COM_9": [], "COM_1": []}]
    assert messages(log, "ERROR") == []


@pytest.mark.parametrize("name, value", [("channel", (1,)), ("gain", None), ("phase", {}),
                                         ("com_list", "COM_1")])
def test_list_arguments_are_enforced(file_manager, name, value):
    m = file_manager()
    args = dict(rf_mode_str="TX", board=1, chip=1, channel=[1], gain=[[2.5]], phase=[[0]],
                com_list=[["COM_1"]])
    args[name] = value
    with pytest.raises(TypeError, match=name):
        m._getComData(**args)


def test_no_board_no_work(web_manager, fake_db, log):
    m, _ = web_manager()
    count = len(log())
    assert m._getComData("TX", 0, 1, [1], [], [], []) == []
    assert fake_db.calls == [] and len(log()) == count


@pytest.mark.parametrize("gain, phase, key", [
    (2.5, 90, "3_25_90"), (-1.25, 0, "3_-12_0"), (4.35, 0, "3_43_0"), (-0.05, 0, "3_0_0"),
    (3, 45, "3_30_45"), (2.5, 45.0, "3_25_45.0"),
])
def test_request_keys(web_manager, fake_db, gain, phase, key):
    m, _ = web_manager((1, 1, 4))
    m._getComData("RX", 1, 1, [3], [[0, 0, gain]], [[0, 0, phase]], [["COM_2"]])
    assert fake_db.sent() == [(None, [("BOARD_1", ["RX.DATA_CHIP_1.COM_2." + key])])]


def test_web_com_data_batch_and_cache(web_manager, fake_db, log):
    m, reference = web_manager((4, 1, 2))
    args = ("RX", 4, 1, [1, 2], [[2.5, 2.5]] * 4, [[0, 90]] * 4,
            [["COM_1", "COM_2"], ["COM_2"], ["COM_1"], ["COM_2", "COM_1"]])
    result = m._getComData(*args)
    assert messages(log, "DEBUG")[-1].startswith(
        "[ComData] Fetched from 4 boards: [{'RX.DATA_CHIP_1.COM_1.1_25_0': [1, 1, 0.5, -0.5], ")
    assert result == reference._getComData(*args)
    sent = fake_db.sent()
    assert len(sent) == 1 and sent[0][0] == "getMultiData"
    assert [cat for cat, _ in sent[0][1]] == ["BOARD_1", "BOARD_2", "BOARD_3", "BOARD_4"]
    assert sent[0][1][3][1] == ["RX.DATA_CHIP_1.COM_2.1_25_0", "RX.DATA_CHIP_1.COM_2.2_25_90",
                                "RX.DATA_CHIP_1.COM_1.1_25_0", "RX.DATA_CHIP_1.COM_1.2_25_90"]

    assert m._getComData(*args) == result
    assert len(fake_db.calls) == 1
    assert "[ComData] Fetched from cache" in messages(log, "DEBUG")
    m.getDR()  # the queue was emptied: the next request goes alone
    assert fake_db.sent()[-1] == (None, [("GENERAL", ["DR"])])

    m.parse(28)
    assert m._getComData(*args) == result
    assert fake_db.sent()[-1][0] == "getMultiData"


def test_cache_keeps_board_boundaries(web_manager, fake_db):
    m, reference = web_manager((2, 1, 1))
    one = ("TX", 2, 1, [1], [[2.5]] * 2, [[0]] * 2, [["COM_1", "COM_2"], ["COM_1"]])
    other = ("TX", 2, 1, [1], [[2.5]] * 2, [[0]] * 2, [["COM_1"], ["COM_2", "COM_1"]])
    m._getComData(*one)
    result = m._getComData(*other)
    assert len(fake_db.calls) == 2
    assert result == reference._getComData(*other)
    assert list(result[1]) == ["COM_2", "COM_1"]


def test_web_single_board(web_manager, fake_db):
    m, reference = web_manager((1, 1, 2))
    args = ("TX", 1, 1, [1, 2], [[2.5, 2.5]], [[0, 90]], [["COM_1"]])
    assert m._getComData(*args) == reference._getComData(*args)
    assert fake_db.sent()[0][0] is None
    # A single record key: the store's bare answer is filed back under its key.
    single = ("TX", 1, 1, [2], [[2.5, 2.5]], [[0, 90]], [["COM_2"]])
    expected = reference._getComData(*single)
    assert expected[0]["COM_2"] and m._getComData(*single) == expected
    assert m._getComData(*single) == expected and len(fake_db.calls) == 2


def test_regrouping_of_replies(web_manager, fake_db):
    m, _ = web_manager((1, 1, 2))
    args = ("TX", 1, 1, [1, 2], [[2.5, 2.5]], [[0, 90]], [["COM_1", "COM_2"]])
    fake_db.respond_next({"code": 0, "data": {"TX.D.COM_1.a": "a", "TX.D.COM_1.b": "b",
                                              "TX.D.COM_2.c": "c", "TX.D.COM_2.d": "d"}})
    assert m._getComData(*args) == [{"COM_1": ["a", "b"], "COM_2": ["c", "d"]}]
    args = ("TX", 1, 1, [1, 2], [[2.5, 2.5]], [[0, 90]], [["COM_1", "COM_2", "COM_1"]])
    fake_db.respond_next({"code": 0, "data": {"TX.D.COM_1.a": "a", "TX.D.COM_2.b": "b",
                                              "TX.D.COM_1.c": "c"}})
    assert m._getComData(*args) == [{"COM_1": ["c"], "COM_2": ["b"]}]


def test_unreadable_reply_is_not_cached(web_manager, fake_db, log):
    m, reference = web_manager((1, 1, 2))
    args = ("TX", 1, 1, [1, 2], [[2.5, 2.5]], [[0, 90]], [["COM_1"]])
    fake_db.respond_next({"code": 0, "data": {"short.key": 1, "other": 2}})
    assert m._getComData(*args) == []
    assert messages(log, "ERROR") == ["Exception to fetch ComData"]
    # The next call asks again and gets its answer: the bad reply was never cached.
    assert m._getComData(*args) == reference._getComData(*args)
    assert len(fake_db.calls) == 2


def test_failed_batch_does_not_poison_next_request(web_manager, fake_db, log):
    m, reference = web_manager((3, 1, 2))
    args = ("TX", 3, 1, [1], [[2.5]] * 3, [[0]] * 3, [["COM_1"]] * 3)
    fake_db.fail_next()
    assert m._getComData(*args) == []
    assert "Exception to fetch ComData" in messages(log, "ERROR")
    assert m._getComData(*args) == reference._getComData(*args)
    assert [len(queries) for _, queries in fake_db.sent()] == [3, 3]

    # Failing after earlier boards were queued (board 3 has no gain list).
    short = ("TX", 3, 1, [1], [[2.5]] * 2, [[0]] * 3, [["COM_2"]] * 3)
    assert m._getComData(*short) == []
    m.getDR()
    assert fake_db.sent()[-1] == (None, [("GENERAL", ["DR"])])


def test_polar_manager_in_web_mode_has_no_store(files_dir, log):
    m = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 4), True, True)
    assert m._getComData("TX", 1, 1, [1], [[2.5]], [[0]], [["COM_1"]]) == []
    assert "Exception to fetch ComData" in messages(log, "ERROR")
