"""Gain dynamic ranges DR, COMDR, ELEDR (and COMSTEPDR) in file, per-polarisation and web mode."""
import io
import json

import pytest

from orvocore.QelPublic import NembRFMode, RetCode, RFMode
from orvocore.qeldev import QelTableManager as T

PRIVATE = "_CalibrationTableManager__getXXXDR"


def cali_messages(log):
    return [m for name, _, m in log() if name == "CaliTbl"]


@pytest.mark.parametrize("layout", [(4, 1, 2), (2, 2, 2)])
def test_file_ranges_walk_every_ic_group(file_manager, layout):
    m = file_manager(layout)
    comdr = m.getCOMDR()
    assert comdr.RetCode is RetCode.OK
    # Group g (from 1) is read under BOARD_g, also with two ICs per board.
    assert comdr.RetData == [[[-5.0 - g, 10.0 + g] for g in range(1, 5)],
                             [[-4.0 - g, 9.0 + g] for g in range(1, 5)]]
    assert m.getELEDR().RetData == [[7.0 + g for g in range(1, 5)], [4.0 + g for g in range(1, 5)]]
    steps = getattr(m, PRIVATE)("COMSTEPDR")
    assert len(steps[0]) == 4 and steps[1][3] is m._CaliTable["BOARD_4"]["RX"]["COMSTEPDR"]
    assert comdr.RetData[0][2] is m._CaliTable["BOARD_3"]["TX"]["COMDR"]


def test_cache_serves_until_parse(file_manager, write_cali, cali_lines, log):
    m = file_manager((2, 1, 2))
    first = m.getCOMDR().RetData
    table = m._CaliTable
    table.clear()  # a cache hit reads no table
    assert m.getCOMDR().RetData is first
    assert m.getELEDR().RetData == [[8.0, 9.0], [5.0, 6.0]]
    assert m._getBoardCOMDR(1, 0) == [-5.0, 10.0]
    assert cali_messages(log).count("Fetch COMDR from cache") == 2
    assert "Fetch ELEDR from cache" in cali_messages(log)
    assert any(msg.startswith("All DR: {'COMDR': ") for msg in cali_messages(log))

    # A stream parse keeps the cache; a parse of the frequency rebuilds from the new table.
    m.parse(28, io.StringIO("VER,2.1.0\nEND\n"))
    assert m.getCOMDR().RetData is first
    lines = cali_lines(layout=(2, 1, 2))
    write_cali([l.replace("COMDR,TX,x,1,x,-6,11", "COMDR,TX,x,1,x,-1,1") for l in lines])
    m.parse(28)
    assert m.getCOMDR().RetData[0][0] == [-1.0, 1.0]


def test_board_helpers(file_manager):
    m = file_manager((4, 1, 2))
    assert m._getBoardELEDR(0, 3) == 11.0  # TX of the fourth group
    assert m._getBoardELEDR(RFMode.RX, -1) == 8.0
    assert m._getBoardCOMDR(1, 0) == m.getCOMDR().RetData[1][0]
    with pytest.raises(IndexError):
        m._getBoardELEDR(1, 4)
    with pytest.raises(ValueError):
        m._getBoardCOMDR(2, 0)
    with pytest.raises(AttributeError):
        m._getBoardCOMDR("TX", 0)


def test_file_dr(file_manager, files_dir):
    m = file_manager()
    ret = m.getDR()
    assert ret.RetData is m._CaliTable["DR"]
    assert m.getDR(RFMode.TX).RetData == [-9.5, 6.0]
    assert m.getDR(1).RetData is m._CaliTable["DR"]["RX"]
    with pytest.raises(ValueError):
        m.getDR(5)
    fresh = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 1))
    with pytest.raises(KeyError):
        fresh.getDR()
    with pytest.raises(KeyError):
        fresh.getCOMDR()


def test_missing_entries_raise(files_dir, write_cali):
    write_cali(["VER,2.1.0", "SN,SN", "FCENTER,28", "COMDR,TX,x,1,x,1,2", "ELEDR,TX,x,1,x,3",
                "COMDR,RX,x,1,x,1,2", "ELEDR,RX,x,1,x,3", "END"])
    m = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 1))
    assert m.parse(28).RetCode is RetCode.OK
    with pytest.raises(KeyError):  # no COMSTEPDR: nothing is cached
        m.getCOMDR()
    with pytest.raises(KeyError):
        m.getELEDR()


def test_polar_ranges(files_dir, fake_db, log):
    snapshot = json.dumps(T.quillet_cali)
    for web in (False, True):
        m = T.CalibrationTableManager("SN", 28, lambda: (1, 1, 4), True, web)
        assert m.getELEDR().RetData == [[{"HORIZON": 7.0, "VERTICAL": 7.5}],
                                        [{"HORIZON": 4.0, "VERTICAL": 5.5}]]
        comdr = m.getCOMDR().RetData
        assert comdr == [[{"HORIZON": [-9.5, -2.0], "VERTICAL": [-8.0, -0.5]}],
                         [{"HORIZON": [-5.0, 2.5], "VERTICAL": [-6.0, 1.5]}]]
        assert comdr[1][0]["VERTICAL"] is T.quillet_cali["BOARD_1"]["RX"]["VERTICAL"]["COMDR"]
        assert m.getDR().RetData is T.quillet_cali["DR"]
        assert m.getDR(RFMode.TX).RetData == {"HORIZON": [-9.5, 5.0], "VERTICAL": [-8.0, 7.0]}
        assert m.getDR(1).RetData is T.quillet_cali["DR"]["RX"]
        assert m._getBoardELEDR(1, 0) == {"HORIZON": 4.0, "VERTICAL": 5.5}
        with pytest.raises(KeyError):
            getattr(m, PRIVATE)("COMSTEPDR")
        for standby in (NembRFMode.STANDBY, 2):
            before = len(log())
            ret = m.getDR(standby)
            assert ret.RetCode is RetCode.OK
            assert (ret.RetMsg, ret.RetData) == ("DR not support for STANDBY mode", None)
            assert log()[before:] == [("CaliTbl", "WARNING", "DR not support for STANDBY mode")]
    assert fake_db.calls == []
    assert json.dumps(T.quillet_cali) == snapshot


def test_web_ranges_match_file_ranges(web_manager, fake_db, log):
    m, reference = web_manager((4, 1, 2))
    ret = m.getELEDR()
    assert ret.RetData == reference.getELEDR().RetData
    sent = fake_db.sent()
    assert [cat for _, ((cat, _),) in sent] == ["BOARD_%d" % g for g in (1, 2, 3, 4)] * 2
    assert sent[0][1][0][1] == ["TX.COMDR", "TX.ELEDR", "TX.COMSTEPDR"]
    assert sent[4][1][0][1] == ["RX.COMDR", "RX.ELEDR", "RX.COMSTEPDR"]
    assert m.getCOMDR().RetData == reference.getCOMDR().RetData
    assert getattr(m, PRIVATE)("COMSTEPDR") == getattr(reference, PRIVATE)("COMSTEPDR")
    assert len(fake_db.calls) == 8
    m.parse(28)
    m.getCOMDR()
    assert len(fake_db.calls) == 16
    assert fake_db.calls[-1][0]["frequency"] == 28


def test_web_dr(web_manager, fake_db):
    m, reference = web_manager()
    assert m.getDR().RetData == reference._CaliTable["DR"]
    ret = m.getDR(RFMode.RX)
    assert ret.RetData == [-10.0, 5.0]
    assert fake_db.sent()[-1] == (None, [("GENERAL", ["DR.RX"])])
    assert m.getDR(0).RetData == [-9.5, 6.0]
    with pytest.raises(ValueError):
        m.getDR(2)  # RFMode has no member 2 outside per-polarisation mode


def test_web_store_error(web_manager, fake_db, log):
    m, reference = web_manager((4, 1, 2))
    fake_db.respond_next("gone")
    ret = m.getDR()
    assert ret.RetCode is RetCode.ERROR_DB_SERVER
    assert ret.RetMsg == "DB server connection error"

    # The third group fails: nothing half-built is kept and the next call starts again.
    group = {"TX.COMDR": [1.0, 2.0], "TX.ELEDR": [3.0], "TX.COMSTEPDR": {}}
    fake_db.respond_next({"code": 0, "data": group}, times=2)
    fake_db.fail_next()
    ret = m.getELEDR()
    assert ret.RetCode is RetCode.ERROR_DB_FEEDBACK
    assert ret.RetMsg == "db down"
    assert log()[-1] == ("CaliTbl", "ERROR", "Exception: [RetType] ERROR_DB_FEEDBACK, db down")
    fake_db.calls.clear()
    assert m.getELEDR().RetData == reference.getELEDR().RetData
    assert len(fake_db.calls) == 8

    # The plain-value helpers let the store's error through.
    m.parse(28)
    fake_db.fail_next()
    with pytest.raises(T.QelTableDBError):
        m._getBoardCOMDR(0, 0)
    fake_db.fail_next()
    with pytest.raises(T.QelTableDBError):
        getattr(m, PRIVATE)("COMDR")


def test_board_helper_builds_before_reading_the_mode(web_manager, fake_db):
    m, _ = web_manager((2, 1, 2))
    with pytest.raises(AttributeError):
        m._getBoardELEDR("TX", 0)  # a mode without a value
    assert len(fake_db.calls) == 4
    m.getELEDR()
    assert len(fake_db.calls) == 4  # the build was kept


def test_web_reply_with_unknown_range_name(web_manager, fake_db):
    m, _ = web_manager((1, 1, 2))
    fake_db.respond_next({"code": 0, "data": {"TX.COMDR": [1, 2], "TX.OTHER": 1}})
    with pytest.raises(KeyError):
        m.getCOMDR()
