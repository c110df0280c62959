"""Setting one beam: steered beams through the beam check, channel beams through the IC gain
check, and what a refused or failed set leaves behind."""
import copy
import json

import pytest

from orvocore.QelPublic import BeamType, RetCode, RFMode
from orvocore.QelUtils import RetType

VALIDATE = "_BeamPatternTableManager__validateChannelConfig"


def ok(ret):
    return (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, "", None)


def file_table(beam_file, **kw):
    return json.loads(beam_file(**kw).read_text(encoding="utf-8"))


def test_steered_beam_on_an_empty_id(beam_manager, beam_file):
    m, checks = beam_manager()
    ret = m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, {"db": 3.5, "theta": 0, "phi": 0},
                           "steered")
    assert ok(ret)
    assert checks.beam_calls == [(RFMode.TX, 3.5, 0, 0, None)]
    stored = {"beam_description": "steered", "beam_type": BeamType.BEAM.value,
              "beam_config": {"db": 3.5, "theta": 0, "phi": 0}}
    assert m._BeamTable["TX"] == {"1": stored}
    assert file_table(beam_file)["TX"] == {"1": stored}


def test_stored_values_are_those_the_check_returns(beam_manager):
    m, checks = beam_manager()
    checks.accept = [3.0, 1, 2]
    assert ok(m.setBeamPattern(0, 1, 0, {"db": 3.5, "theta": 0, "phi": 0}))
    assert m._BeamTable["TX"]["1"]["beam_config"] == {"db": 3.0, "theta": 1, "phi": 2}


def test_steered_beam_without_config(beam_manager):
    m, checks = beam_manager()
    assert ok(m.setBeamPattern(RFMode.RX, 2, BeamType.BEAM))
    assert checks.beam_calls == [(RFMode.RX, -6, 0, 0, None)]
    stored = m._BeamTable["RX"]["2"]
    config = stored["beam_config"]
    checks.accept = (-7, 5, 6)
    assert ok(m.setBeamPattern(RFMode.RX, 2, BeamType.BEAM))
    assert checks.beam_calls[-1] == (RFMode.RX, -6, 0, 0, None)
    assert m._BeamTable["RX"]["2"] is stored and stored["beam_config"] is config
    assert config == {"db": -7, "theta": 5, "phi": 6}


def test_channel_beam_replaced_by_a_steered_one_keeps_the_description(beam_manager):
    m, _ = beam_manager()
    assert ok(m.setBeamPattern(RFMode.TX, 3, BeamType.CHANNEL, description="chan"))
    assert ok(m.setBeamPattern(RFMode.TX, 4, BeamType.CHANNEL))
    assert ok(m.setBeamPattern(RFMode.TX, 3, BeamType.BEAM, description="now steered"))
    assert list(m._BeamTable["TX"]) == ["3", "4"]
    assert m._BeamTable["TX"]["3"] == {"beam_description": "now steered", "beam_type": 0,
                                        "beam_config": {"db": -5, "theta": 0, "phi": 0}}


@pytest.mark.parametrize("kw", [dict(beamType=BeamType.BEAM, config={"db": 3.5, "theta": 10}),
                                dict(beamType=7), dict(beamType="BEAM"), dict(mode=2),
                                dict(mode="TX")])
def test_catch_all_failure(beam_manager, beam_file, log, kw):
    m, checks = beam_manager()
    args = dict(mode=RFMode.TX, beamId=1, beamType=BeamType.BEAM)
    args.update(kw)
    ret = m.setBeamPattern(**args)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM, "SetBeamPattern exception")
    assert ("BeamTbl", "ERROR", "SetBeamPattern exception") in log()
    assert checks.beam_calls == [] and m._BeamTable["TX"] == {}


@pytest.mark.parametrize("check", [None, "raise", "short", "not a sequence"])
def test_broken_beam_check_is_the_catch_all(beam_manager, check):
    m, checks = beam_manager()
    if check is None:
        m = type(m)("S", 9, 8, (4, 1, 4), None)
        m._updateFreq(28.0, {"TX": [0, 1]}, [], [])
        m._load(28.0)
    elif check == "raise":
        checks.beam_ret = property()  # a result with no RetCode at all
    else:
        checks.accept = (1, 2) if check == "short" else 5
    ret = m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, {"db": 1, "theta": 0, "phi": 0})
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM, "SetBeamPattern exception")
    assert m._BeamTable["TX"] == {}


def test_refused_beam_check_changes_nothing(beam_manager, beam_file):
    m, checks = beam_manager()
    assert ok(m.setBeamPattern(RFMode.TX, 1, BeamType.CHANNEL, description="before"))
    stored = m._BeamTable["TX"]["1"]
    before = copy.deepcopy(stored)
    saved = beam_file().read_bytes()
    refusal = RetType(RetCode.ERROR_BF_BEAM, "out of the steering field")
    checks.beam_ret = refusal
    ret = m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, {"db": 1, "theta": 80, "phi": 0}, "new")
    assert ret is refusal
    assert m._BeamTable["TX"]["1"] is stored and stored == before
    assert beam_file().read_bytes() == saved


def test_partial_channel_change(beam_manager, beam_file):
    m, checks = beam_manager(layout=(4, 1, 4))
    assert ok(m.setBeamPattern(RFMode.TX, 5, BeamType.CHANNEL))
    stored = m._BeamTable["TX"]["5"]
    group2 = stored["channel_config"]["board_2"]
    expected = copy.deepcopy(stored)
    expected["channel_config"]["board_2"]["common_db"] = 1.5
    expected["channel_config"]["board_1"]["channel_3"] = {"db": 2.0}
    expected["channel_config"]["board_1"]["note"] = "x"
    checks.ic_calls.clear()
    assert ok(m.setBeamPattern(RFMode.TX, 5, BeamType.CHANNEL, {
        "board_2": {"common_db": 1.5}, "board_1": {"channel_3": {"db": 2.0}, "note": "x"}}))
    assert [c[1] for c in checks.ic_calls] == [0, 1, 2, 3]
    assert checks.ic_calls[0] == (RFMode.TX, 0, [7.0, 7.0, 2.0, 7.0], -2.0)
    assert checks.ic_calls[1][2:] == ([8.0] * 4, 1.5)
    assert m._BeamTable["TX"]["5"] is stored and stored == expected
    assert stored["channel_config"]["board_2"] is group2
    assert list(stored["channel_config"]["board_1"])[-1] == "note"
    assert file_table(beam_file)["TX"]["5"] == expected


def test_validation_visits_every_ic(beam_manager):
    m, checks = beam_manager(layout=(2, 2, 2))
    assert ok(m.setBeamPattern(RFMode.RX, 1, BeamType.CHANNEL))
    assert [(c[1], c[2], c[3]) for c in checks.ic_calls] == [
        (0, [4.0, 4.0], -1.0), (1, [5.0, 5.0], 0.0), (2, [6.0, 6.0], 1.0), (3, [7.0, 7.0], 2.0)]


def test_refused_ic_check_leaves_the_beam_as_it_was(beam_manager, beam_file, log):
    m, checks = beam_manager(layout=(4, 1, 4))
    assert ok(m.setBeamPattern(RFMode.TX, 7, BeamType.CHANNEL, description="d"))
    stored = m._BeamTable["TX"]["7"]
    before = copy.deepcopy(stored)
    saved = beam_file().read_bytes()
    checks.ic_calls.clear()
    checks.refuse = {1}
    ret = m.setBeamPattern(RFMode.TX, 7, BeamType.CHANNEL, {"board_1": {"common_db": 9.9}},
                           "other")
    msg = "BeamID_7: Checking channel config failed: Checking board_2 gain list failed"
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM, msg)
    assert [c[1] for c in checks.ic_calls] == [0, 1]
    assert checks.ic_calls[0][3] == 9.9
    assert stored == before and m._BeamTable["TX"]["7"] is stored
    assert beam_file().read_bytes() == saved
    errors = [text for _, level, text in log() if level == "ERROR"]
    assert errors == ["Checking board_2 gain list failed", msg]


@pytest.mark.parametrize("stored", [True, False])
@pytest.mark.parametrize("breakage", ["missing db", "raising check"])
def test_error_in_validation_fails_and_keeps_the_beam(beam_manager, beam_file, log, stored,
                                                       breakage):
    m, checks = beam_manager()
    if stored:
        assert ok(m.setBeamPattern(RFMode.TX, 2, BeamType.CHANNEL))
    before = copy.deepcopy(m._BeamTable)
    saved = beam_file().read_bytes()
    config = None
    if breakage == "missing db":
        config = {"board_1": {"channel_3": {"sw": 1}}}
    else:
        checks.raise_at = {2}
    ret = m.setBeamPattern(RFMode.TX, 2, BeamType.CHANNEL, config)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM, "Invalid channel config")
    assert ("BeamTbl", "ERROR", "Invalid channel config") in log()
    assert m._BeamTable == before
    assert beam_file().read_bytes() == saved


def test_channel_set_without_config_drops_a_steered_beam(beam_manager, log):
    m, checks = beam_manager()
    assert ok(m.setBeamPattern(RFMode.TX, 3, BeamType.BEAM))
    checks.ic_calls.clear()
    assert ok(m.setBeamPattern(RFMode.TX, 3, BeamType.CHANNEL))
    assert "3" not in m._BeamTable["TX"] and checks.ic_calls == []
    assert ("BeamTbl", "DEBUG", "Skip check beam:3 due to original type is beam_config") in log()
    assert ("BeamTbl", "INFO", "Set/update beam:3 pattern -> None") in log()
    assert m.getBeamPattern(RFMode.TX, 3).RetData["beam_type"] == 1


def test_channel_set_with_config_on_a_steered_beam_fails(beam_manager):
    m, _ = beam_manager()
    assert ok(m.setBeamPattern(RFMode.TX, 3, BeamType.BEAM))
    ret = m.setBeamPattern(RFMode.TX, 3, BeamType.CHANNEL, {"board_1": {"common_db": 0}})
    assert ret.RetMsg == "SetBeamPattern exception"
    assert m._BeamTable["TX"]["3"]["beam_type"] == 0


@pytest.mark.parametrize("config", [{"board_5": {"common_db": 0}}, {"board_1": 3},
                                    {"board_1": None}])
def test_bad_channel_config_is_the_catch_all(beam_manager, config):
    m, checks = beam_manager()
    assert ok(m.setBeamPattern(RFMode.TX, 3, BeamType.CHANNEL))
    before = copy.deepcopy(m._BeamTable)
    ret = m.setBeamPattern(RFMode.TX, 3, BeamType.CHANNEL, config)
    assert ret.RetMsg == "SetBeamPattern exception"
    assert m._BeamTable == before


def test_channel_set_without_config_checks_the_stored_gains(beam_manager, log):
    m, checks = beam_manager()
    assert ok(m.setBeamPattern(RFMode.TX, 1, BeamType.CHANNEL))
    assert ok(m.setBeamPattern(RFMode.TX, 2, BeamType.CHANNEL))
    m._BeamTable["TX"]["1"]["channel_config"]["board_1"]["channel_1"]["db"] = 1.25
    checks.ic_calls.clear()
    assert ok(m.setBeamPattern(RFMode.TX, 1, BeamType.CHANNEL))
    assert checks.ic_calls[0][2] == [1.25, 7.0, 7.0, 7.0]
    assert list(m._BeamTable["TX"]) == ["1", "2"]
    assert ("BeamTbl", "DEBUG", "Skip assign channel config, just checking original gains") in log()
    assert ("BeamTbl", "DEBUG", "Checking board_1 gain list: [1.25, 7.0, 7.0, 7.0] with common "
            "gain: -2.0") in log()
    assert ("BeamTbl", "DEBUG", "Checked  board_1 gain list: [1.25, 7.0, 7.0, 7.0]") in log()


def test_save_false_changes_memory_only(beam_manager, beam_file):
    m, _ = beam_manager()
    saved = beam_file().read_bytes()
    assert ok(m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, save=False))
    assert "1" in m._BeamTable["TX"] and beam_file().read_bytes() == saved


def test_failed_save_is_reported(beam_manager, beam_file):
    m, _ = beam_manager()
    m._BeamTable["SN"] = "\udcff"  # cannot be written as UTF-8
    ret = m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM_FILE, "BeamFile saving exception")
    assert m._BeamTable["TX"]["1"]["beam_type"] == 0


def test_ids(beam_manager):
    m, checks = beam_manager(num_beam=8)
    assert ok(m.setBeamPattern(RFMode.TX, 2.7, BeamType.BEAM))
    assert ok(m.setBeamPattern(RFMode.TX, 5, BeamType.BEAM))
    assert ok(m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM))
    assert list(m._BeamTable["TX"]) == ["2", "5", "1"]
    ret = m.setBeamPattern(RFMode.TX, 9, BeamType.BEAM)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM, "Invaid beam id: 9")


def test_not_ready_comes_first(beam_manager):
    m, _ = beam_manager(load=False)
    ret = m.setBeamPattern("nonsense", 1, "nonsense")
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM, "BeamTable is not ready")


@pytest.mark.parametrize("kw", [dict(beamId="2"), dict(beamId=None), dict(config=[1]),
                                dict(config="x"), dict(description=3), dict(extra=1)])
def test_wrong_argument_kinds_are_refused_before_anything(beam_manager, beam_file, log, kw):
    m, checks = beam_manager()
    saved = beam_file().read_bytes()
    args = dict(mode=RFMode.TX, beamId=1, beamType=BeamType.BEAM)
    args.update(kw)
    with pytest.raises(TypeError):
        m.setBeamPattern(**args)
    assert m._BeamTable["TX"] == {} and beam_file().read_bytes() == saved
    assert checks.beam_calls == [] and [l for l in log() if l[1] == "ERROR"] == []


def test_validate_channel_config_directly(beam_manager, log):
    m, checks = beam_manager(layout=(2, 1, 2))
    beam = m.getBeamPattern(RFMode.TX, 1).RetData
    assert getattr(m, VALIDATE)(beam, RFMode.TX).RetCode is RetCode.OK
    checks.refuse = {0}
    ret = getattr(m, VALIDATE)(config=beam, mode=RFMode.TX)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM, "Checking board_1 gain list failed")
    del beam["channel_config"]["board_2"]
    checks.refuse = set()
    with pytest.raises(KeyError):
        getattr(m, VALIDATE)(beam, RFMode.TX)
