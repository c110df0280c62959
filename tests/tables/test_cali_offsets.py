"""Channel offsets with their cache, and temperature compensation, in the three modes."""
import json

import pytest

from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T


def test_file_offsets(file_manager, log):
    m = file_manager((2, 1, 4))
    tx = m._getBoardsOffset([2, 1])
    assert tx == [[4, 5, 6, 7], [0, 1, 2, 3]]
    assert ("CaliTbl", "DEBUG", "OFFSET_TX: brd:2, offsets:[4, 5, 6, 7]") in log()
    assert ("CaliTbl", "DEBUG", "OFFSET_RX: brd:1, offsets:[100, 101, 102, 103]") in log()
    m._CaliTable.clear()  # a cache hit reads no table
    assert m._getBoardsOffset((2, 1)) is tx
    assert m._getBoardsOffset([2, 1], "RX", 1) == [[104, 105, 106, 107], [100, 101, 102, 103]]
    assert ("CaliTbl", "DEBUG", "Fetch RX Offset from cache") in log()
    with pytest.raises(KeyError):
        m._getBoardsOffset([2, 1], "rx")


def test_cache_answers_only_its_own_arguments(file_manager, write_cali, cali_lines):
    m = file_manager((2, 2, 2))
    assert m._getBoardsOffset([1], "RX") == [[100, 101]]
    assert m._getBoardsOffset([1], "RX", chip=2) == [[102, 103]]
    assert m._getBoardsOffset([2]) == [[4, 5]]
    with pytest.raises(KeyError):  # a board the table lacks; the cache of [2] stays
        m._getBoardsOffset([3])
    assert m._getBoardsOffset([2]) == [[4, 5]]

    # Only a parse of the frequency resets the cache.
    write_cali([l.replace("OFFSET_TX,0,1,2,3,4,5", "OFFSET_TX,9,9,9,9,9,5")
                for l in cali_lines(layout=(2, 2, 2))])
    assert m._getBoardsOffset([2]) == [[4, 5]]
    m.parse(28)
    assert m._getBoardsOffset([2]) == [[9, 5]]


def test_empty_boards_and_first_call_for_rx(file_manager, log):
    m = file_manager()
    assert m._getBoardsOffset([], "RX") == []
    assert m._getBoardsOffset([]) == []
    assert ("CaliTbl", "DEBUG", "Fetch TX Offset from cache") in log()


@pytest.mark.parametrize("web, error", [(False, KeyError), (True, AttributeError)])
def test_polar_manager_has_no_offsets(files_dir, fake_db, web, error):
    # The built-in table has no OFFSET_CHIP_ entries; with the web flag there is no store.
    m = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 4), True, web)
    with pytest.raises(error):
        m._getBoardsOffset([1])
    assert fake_db.calls == []


def test_web_offsets_batch_per_mode(web_manager, fake_db, log):
    m, reference = web_manager((4, 1, 2))
    rx = m._getBoardsOffset([1, 2, 3, 4], "RX")
    assert rx == reference._getBoardsOffset([1, 2, 3, 4], "RX")
    assert m._getBoardsOffset([1, 2, 3, 4]) == reference._getBoardsOffset([1, 2, 3, 4])
    assert fake_db.sent() == [
        ("getMultiData", [("BOARD_%d" % b, ["%s.OFFSET_CHIP_1" % mode]) for b in (1, 2, 3, 4)])
        for mode in ("TX", "RX")]


def test_web_offsets_single_board(web_manager, fake_db):
    m, _ = web_manager((2, 1, 2))
    assert m._getBoardsOffset([2], "TX", 1) == [[2, 3]]
    assert fake_db.sent() == [(None, [("BOARD_2", ["TX.OFFSET_CHIP_1"])]),
                              (None, [("BOARD_2", ["RX.OFFSET_CHIP_1"])])]
    assert m._getBoardsOffset([], "TX") == [] and len(fake_db.calls) == 2


def test_web_failed_batch_is_reported_and_dropped(web_manager, fake_db, log):
    m, reference = web_manager((4, 1, 2))
    fake_db.fail_next()
    ret = m._getBoardsOffset([1, 2, 3])
    assert ret.RetCode is RetCode.ERROR_DB_FEEDBACK
    assert ret.RetMsg == "db down"
    assert log()[-1] == ("CaliTbl", "ERROR", "Exception: [RetType] ERROR_DB_FEEDBACK, db down")
    assert len(fake_db.calls) == 1  # no RX request after the failed TX batch
    # The retry gets exactly its own answers: the failed batch is not sent again.
    assert m._getBoardsOffset([1, 2, 3]) == reference._getBoardsOffset([1, 2, 3])
    assert [len(queries) for _, queries in fake_db.sent()] == [3, 3, 3]
    # And other requests are sent alone afterwards.
    m.getDR()
    assert fake_db.sent()[-1] == (None, [("GENERAL", ["DR"])])


def test_web_unexpected_reply_shape_caches_nothing(web_manager, fake_db):
    m, reference = web_manager((2, 1, 2))
    fake_db.respond_next({"code": 0, "data": {"query-0": {"a": {"CHANNEL_1": 1}},
                                              "query-1": {"b": {"CHANNEL_1": 2}}}})
    fake_db.respond_next({"code": 0, "data": 5})  # the RX reply cannot be read
    with pytest.raises(TypeError):
        m._getBoardsOffset([1, 2])
    assert m._getBoardsOffset([1, 2], "RX") == reference._getBoardsOffset([1, 2], "RX")


@pytest.mark.parametrize("layout, count", [((4, 1, 2), 4), ((2, 2, 2), 4), ((0, 1, 4), 0)])
def test_file_tc(file_manager, layout, count):
    m = file_manager(layout)
    assert m._getTC() == [[[g, 3, 2, 10 + g] for g in range(1, count + 1)]]


def test_polar_tc(files_dir):
    snapshot = json.dumps(T.quillet_cali)
    m = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 4), True)
    tc = m._getTC()
    assert tc == [[[[8, 3, 2, 11], [8, 3, 2, 11]]]]
    assert tc[0][0][1] is T.quillet_cali["BOARD_1"]["TC"]["VERTICAL"]
    assert json.dumps(T.quillet_cali) == snapshot


def test_tc_values_convert_as_integers(files_dir, write_cali):
    write_cali(["VER,2.1.0", "SN,SN", "FCENTER,28", "COMDR,TX,x,1,x,1", "COMDR,RX,x,1,x,1",
                "TC,x,1,x, -4 ,+5,6,x", "END"])
    m = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 1))
    assert m.parse(28).RetCode is RetCode.OK
    with pytest.raises(ValueError):
        m._getTC()
    m._CaliTable["BOARD_1"]["RX"]["TC"] = [6.9, -2.5]
    assert m._getTC() == [[[-4, 5, 6, -2]]]


def test_web_tc(web_manager, fake_db):
    m, reference = web_manager((2, 1, 2))
    assert m._getTC() == reference._getTC()
    assert fake_db.sent() == [(None, [("BOARD_%d" % g, ["%s.TC" % mode])])
                              for g in (1, 2) for mode in ("TX", "RX")]
    fake_db.fail_next()
    with pytest.raises(T.QelTableDBError):
        m._getTC()
