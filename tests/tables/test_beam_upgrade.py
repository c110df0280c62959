"""Loading a "v1.1.0" table converts it in place into the current layout."""
import json

import pytest

from orvocore.QelPublic import BeamType, RetCode, RFMode


def elements(count=16, order=1, db=lambda ch: ch / 4):
    return [{"channel": ch, "sw": ch % 2, "db": db(ch), "deg": 10 * ch, "other": "x"}
            for ch in range(1, count + 1)][::order]


def channel_entry(beam_id, channels, **extra):
    return dict({"beamId": beam_id, "beam_type": 1, "db": 0.5, "theta": 1, "phi": 2,
                 "channel_switch": 1, "channel_config": channels}, **extra)


def steered_entry(beam_id, **extra):
    return dict({"beamId": beam_id, "beam_type": 0, "db": 2.5, "theta": 15, "phi": 30,
                 "channel_switch": 0, "beam_config": {"db": 3.5, "theta": 4, "phi": 5}}, **extra)


def old_table(tx, rx=(), **header):
    table = {"SN": "OLD-SN", "version": "v1.1.0"}
    table.update(header)
    table["TX_beam_list"] = list(tx)
    table["RX_beam_list"] = list(rx)
    return table


@pytest.fixture
def upgrade(beam_manager, beam_file):
    """upgrade(table, lumo="", layout=(4, 1, 4)) -> (manager, result of _load)."""
    def run(table, lumo="", layout=(4, 1, 4)):
        m, checks = beam_manager(load=False, layout=layout, lumo=lumo)
        path = beam_file(lumo=lumo)
        path.parent.mkdir(exist_ok=True)
        path.write_text(json.dumps(table), encoding="utf-8")
        return m, m._load(28.0, lumo)
    return run


def test_channel_beams_are_converted_channel_by_channel(upgrade, beam_file, log):
    m, ret = upgrade(old_table([channel_entry(3, elements(order=-1))], FREQ=27))
    assert ret.RetCode is RetCode.OK and ret.RetData is m._BeamTable
    table = m._BeamTable
    assert list(table) == ["SN", "FREQ", "VERSION", "DEV_TYPE", "LUMO_NAME", "TX", "RX"]
    assert (table["SN"], table["FREQ"], table["VERSION"], table["DEV_TYPE"],
            table["LUMO_NAME"]) == ("OLD-SN", 28.0, "v2.0.0", 9, "")
    beam = table["TX"]["3"]
    assert list(beam) == ["beam_description", "beam_type", "channel_config"]
    assert beam["beam_description"] == "" and beam["beam_type"] == 1
    groups = beam["channel_config"]
    assert list(groups) == ["board_1", "board_2", "board_3", "board_4"]
    for g, group in enumerate(groups.values()):
        assert list(group) == ["common_db", "channel_1", "channel_2", "channel_3", "channel_4"]
        assert group["common_db"] is None
        for c in range(1, 5):
            ch = 4 * g + c
            assert group["channel_%d" % c] == {"sw": ch % 2, "db": ch / 4, "deg": 10 * ch}
    assert table["RX"] == {}
    written = beam_file().read_text()
    assert json.loads(written) == table
    assert '"common_db": null' in written and "version" not in written.replace("VERSION", "")
    assert "_beam_list" not in written
    lines = [text for name, level, text in log() if level == "INFO"]
    assert "Beam Table version: v1.1.0" in lines
    assert "Upgrade Beam Table version to 2.0.0" in lines


def test_db_is_capped_only_when_the_limit_is_smaller(upgrade):
    # TX group 1: COMDR max -2.0 plus ELEDR 7.0 gives the limit 5.0.
    values = {1: 6.5, 2: 3.0, 3: 5.0, 4: 5}
    m, ret = upgrade(old_table([channel_entry(1, elements(db=lambda ch: values.get(ch, 0.0)))]))
    group = m._BeamTable["TX"]["1"]["channel_config"]["board_1"]
    assert [group["channel_%d" % c]["db"] for c in range(1, 5)] == [5.0, 3.0, 5.0, 5]
    assert type(group["channel_4"]["db"]) is int


def test_steered_beams_and_dropped_entries(upgrade, log):
    untyped = steered_entry(4, beam_type=None)
    missing = steered_entry(6)
    del missing["beam_type"]
    m, ret = upgrade(old_table([steered_entry(2), untyped, missing],
                               [steered_entry(1), channel_entry(1, elements())]))
    assert ret.RetCode is RetCode.OK
    assert m._BeamTable["TX"] == {"2": {"beam_description": "", "beam_type": 0,
                                        "beam_config": {"db": 3.5, "theta": 4, "phi": 5}}}
    assert list(m._BeamTable["RX"]) == ["1"]  # the later entry of an id wins
    assert m._BeamTable["RX"]["1"]["beam_type"] == 1
    assert m.getBeamPattern(RFMode.TX, 4).RetData["beam_type"] == 1
    debug = [text for _, level, text in log() if level == "DEBUG"]
    assert any(t.startswith("[TX] Default beam config: ") for t in debug)
    assert any(t.startswith("[RX] Default channel config: ") for t in debug)
    transfer = [t for t in debug if t.startswith("Transfer config: [TX][2] ")]
    assert len(transfer) == 1 and "channel_switch" not in transfer[0]


def test_kit_selected_turns_every_entry_steered(upgrade):
    m, ret = upgrade(old_table([channel_entry(5, "no list read"), steered_entry(6)]), lumo="K")
    assert ret.RetCode is RetCode.OK
    assert m._BeamTable["TX"] == {
        "5": {"beam_description": "", "beam_type": 0,
              "beam_config": {"db": 0.5, "theta": 1, "phi": 2}},
        "6": {"beam_description": "", "beam_type": 0,
              "beam_config": {"db": 2.5, "theta": 15, "phi": 30}}}
    assert m._BeamTable["LUMO_NAME"] == "K"


def test_one_channel_per_ic(upgrade):
    m, ret = upgrade(old_table([channel_entry(1, elements(3))]), layout=(3, 1, 1))
    assert ret.RetCode is RetCode.OK
    groups = m._BeamTable["TX"]["1"]["channel_config"]
    assert list(groups) == ["board_1", "board_2", "board_3"]
    assert groups["board_3"] == {"common_db": None,
                                 "channel_1": {"sw": 1, "db": 0.75, "deg": 30}}


@pytest.mark.parametrize("channels, msg", [
    (elements(15), "TX BeamID:7: count of channel_config(15) not match with channel count(16)"),
    ([dict(e, channel=3) if e["channel"] == 4 else e for e in elements()],
     "Can not find channel seq: 4"),
])
def test_channel_list_that_does_not_fit(upgrade, beam_file, log, channels, msg):
    table = old_table([channel_entry(7, channels)])
    m, ret = upgrade(table)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM_FILE, msg)
    assert ("BeamTbl", "ERROR", msg) in log()
    assert m._BeamTable is None
    assert json.loads(beam_file().read_text()) == table
    assert m._saveToBeamTableFile().RetCode is RetCode.ERROR_BF_BEAM_FILE
    assert json.loads(beam_file().read_text()) == table


def test_numbers_compare_by_value(upgrade):
    channels = elements()
    channels[0] = dict(channels[0], channel=1.0)
    m, ret = upgrade(old_table([channel_entry(1, channels)]))
    assert ret.RetCode is RetCode.OK
    assert m._BeamTable["TX"]["1"]["channel_config"]["board_1"]["channel_1"]["deg"] == 10

    # True equals 1 and stands before channel 1's own element, so channel 2 has none.
    channels = elements(order=-1)
    channels[-2] = dict(channels[-2], channel=True)
    m, ret = upgrade(old_table([channel_entry(1, channels)]))
    assert ret.RetMsg == "Can not find channel seq: 2"


@pytest.mark.parametrize("breakage", ["no RX list", "no channel_switch", "no beamId",
                                      "steered without config", "element without sw",
                                      "no gain ranges", "text db"])
def test_other_faults_fail_the_load(upgrade, beam_manager, beam_file, breakage):
    tx = [channel_entry(1, elements())]
    if breakage == "no channel_switch":
        del tx[0]["channel_switch"]
    elif breakage == "no beamId":
        del tx[0]["beamId"]
    elif breakage == "steered without config":
        tx.append(steered_entry(2))
        del tx[1]["beam_config"]
    elif breakage == "element without sw":
        del tx[0]["channel_config"][5]["sw"]
    elif breakage == "text db":
        tx[0]["channel_config"][0]["db"] = "loud"
    table = old_table(tx)
    if breakage == "no RX list":
        del table["RX_beam_list"]
    if breakage == "no gain ranges":
        m, _ = beam_manager(load=False)
        m._updateFreq(28.0, {}, [], [])
        beam_file().parent.mkdir()
        beam_file().write_text(json.dumps(table))
        ret = m._load(28.0)
    else:
        m, ret = upgrade(table)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM, "BeamTable loading exception")
    assert m._BeamTable is None
    assert json.loads(beam_file().read_text()) == table


def test_converted_table_reads_and_sets_like_a_new_one(upgrade, beam_file):
    m, ret = upgrade(old_table([channel_entry(2, elements())]))
    assert m.setBeamPattern(RFMode.TX, 2, BeamType.CHANNEL, {"board_1": {"common_db": 1.0}}) \
        .RetCode is RetCode.OK
    assert json.loads(beam_file().read_text())["TX"]["2"]["channel_config"]["board_1"][
        "common_db"] == 1.0
    assert m._load(28.0).RetCode is RetCode.OK  # the rewritten file is the current version
