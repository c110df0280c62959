"""Default beams built from the gain ranges, and the beam lookup."""
import pytest

from orvocore.QelPublic import BeamType, RetCode, RFMode
from orvocore.qeldev import QelTableManager as T

BUILD = "_BeamPatternTableManager__generateDefaultBeam"


def default(manager, beam_type, mode):
    beam = {}
    getattr(manager, BUILD)(beam, beam_type, mode)
    return beam


def test_default_steered_beam(beam_manager):
    m, _ = beam_manager(load=False)
    beam = default(m, BeamType.BEAM, RFMode.TX)
    assert beam == {"beam_description": "", "beam_type": BeamType.BEAM.value,
                    "beam_config": {"db": -5, "theta": 0, "phi": 0}}
    assert list(beam["beam_config"]) == ["db", "theta", "phi"]
    assert all(type(v) is int for v in beam["beam_config"].values())
    assert default(m, BeamType.BEAM, RFMode.RX)["beam_config"]["db"] == -6


@pytest.mark.parametrize("layout", [(4, 1, 4), (2, 2, 4), (3, 1, 1), (2, 3, 2)])
def test_default_channel_beam_has_one_group_per_ic(beam_manager, layout):
    m, _ = beam_manager(load=False, layout=layout)
    boards, ics, n = layout
    beam = default(m, BeamType.CHANNEL, RFMode.RX)
    assert list(beam) == ["beam_description", "beam_type", "channel_config"]
    assert beam["beam_type"] == 1
    groups = beam["channel_config"]
    assert list(groups) == ["board_%d" % g for g in range(1, boards * ics + 1)]
    for index, group in enumerate(groups.values()):
        assert list(group) == ["common_db"] + ["channel_%d" % c for c in range(1, n + 1)]
        assert group["common_db"] == -1.0 + index            # max of COMDR[RX][index]
        for c in range(1, n + 1):
            assert group["channel_%d" % c] == {"sw": 0, "db": 4.0 + index, "deg": 0}


def test_default_beam_shares_values_but_never_maps(beam_manager):
    m, _ = beam_manager(load=False, layout=(2, 1, 2))
    ele = m._BeamPatternTableManager__ELEDR
    marker = object()
    ele[0][1] = marker
    first, second = default(m, BeamType.CHANNEL, RFMode.TX), default(m, BeamType.CHANNEL, RFMode.TX)
    assert first["channel_config"]["board_2"]["channel_1"]["db"] is marker
    assert first == second and first["channel_config"] is not second["channel_config"]


def test_no_channels(beam_manager):
    m, _ = beam_manager(load=False, layout=(0, 1, 4))
    assert default(m, BeamType.CHANNEL, RFMode.TX)["channel_config"] == {}


@pytest.mark.parametrize("ranges", [({}, [], []), ({"TX": [0, 1]}, [[[0, 1]]], [[1.0]])])
def test_missing_gain_ranges_raise(beam_manager, ranges):
    m, _ = beam_manager(load=False, layout=(2, 1, 4))
    m._updateFreq(28.0, *ranges)
    beam = {}
    with pytest.raises((KeyError, IndexError)):
        getattr(m, BUILD)(beam, BeamType.CHANNEL, RFMode.TX)
    # The build stops at the first group it cannot read.
    assert list(beam["channel_config"]) == (["board_1"] if ranges[0] else [])
    if not ranges[0]:
        with pytest.raises(KeyError):
            default(m, BeamType.BEAM, RFMode.TX)


def test_lookup_needs_a_table(beam_manager, log):
    m, _ = beam_manager(load=False)
    for mode, beam_id in [(RFMode.TX, 1), (7, "x"), ("nonsense", None)]:
        ret = m.getBeamPattern(mode, beam_id)
        assert (ret.RetCode, ret.RetMsg, ret.RetData) == (
            RetCode.ERROR_BF_BEAM, "BeamTable is not ready", None)
    assert log().count(("BeamTbl", "ERROR", "BeamTable is not ready")) == 3


@pytest.mark.parametrize("beam_id, shown", [(0, "0"), (-3, "-3"), (9, "9"), (0.5, "0"),
                                            (8.5, "8")])
def test_ids_out_of_range(beam_manager, log, beam_id, shown):
    m, _ = beam_manager(num_beam=8)
    ret = m.getBeamPattern(RFMode.TX, beam_id)
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (
        RetCode.ERROR_BF_BEAM, "Invaid beam id: " + shown, None)
    assert ("BeamTbl", "ERROR", "Invaid beam id: " + shown) in log()


def test_stored_beam_is_shared_and_defaults_are_fresh(beam_manager):
    m, _ = beam_manager(num_beam=8)
    stored = {"beam_description": "s", "beam_type": 0, "beam_config": {"db": 1, "theta": 2,
                                                                         "phi": 3}}
    m._BeamTable["RX"]["8"] = stored
    assert m.getBeamPattern(RFMode.RX, 8).RetData is stored
    assert m.getBeamPattern(mode=1, beamId=8).RetData is stored
    stored["beam_description"] = "changed"
    assert m.getBeamPattern(1, 8).RetData["beam_description"] == "changed"

    first = m.getBeamPattern(RFMode.RX, 1).RetData
    assert first == default(m, BeamType.CHANNEL, RFMode.RX)
    first["beam_description"] = "mine"
    second = m.getBeamPattern(RFMode.RX, 1).RetData
    assert second["beam_description"] == "" and second is not first
    assert list(m._BeamTable["RX"]) == ["8"]


@pytest.mark.parametrize("beam_id", [2.0, 2.5])
def test_float_ids_in_range_read_a_default(beam_manager, beam_id):
    m, _ = beam_manager()
    m._BeamTable["TX"]["2"] = {"beam_description": "stored"}
    assert m.getBeamPattern(RFMode.TX, beam_id).RetData["beam_description"] == ""


def test_defaults_follow_the_latest_ranges(beam_manager):
    m, _ = beam_manager(layout=(1, 1, 2))
    m._updateFreq(27.0, {"TX": [0, 3]}, [[[0, 11.0]]], [[22.0]])
    group = m.getBeamPattern(RFMode.TX, 1).RetData["channel_config"]["board_1"]
    assert group["common_db"] == 11.0 and group["channel_2"]["db"] == 22.0


@pytest.mark.parametrize("mode, beam_id, error", [
    (5, 1, ValueError), ("TX", 1, TypeError), (T.BTModeFilter.TX, 1, TypeError),
    (RFMode.TX, "1", TypeError), (RFMode.TX, None, TypeError)])
def test_lookup_errors_pass_to_the_caller(beam_manager, log, mode, beam_id, error):
    m, _ = beam_manager()
    with pytest.raises(error):
        m.getBeamPattern(mode, beam_id)
    assert not [line for line in log() if line[1] == "ERROR"]


def test_table_without_the_mode_raises_even_for_a_bad_id(beam_manager):
    m, _ = beam_manager()
    del m._BeamTable["RX"]
    with pytest.raises(KeyError):
        m.getBeamPattern(RFMode.RX, 99)
    assert m.getBeamPattern(RFMode.TX, 99).RetCode is RetCode.ERROR_BF_BEAM
