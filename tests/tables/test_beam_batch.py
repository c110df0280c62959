"""Batch read and write of whole RF modes."""
import copy
import json

import pytest

from orvocore.QelPublic import BeamType, RetCode, RFMode
from orvocore.QelUtils import RetType
from orvocore.qeldev import QelTableManager as T

F, O = T.BTModeFilter, T.BTSetOption


def ok(ret):
    return ret.RetCode is RetCode.OK and ret.RetMsg == ""


def steered(db, theta=0, phi=0, text=""):
    return {"beam_description": text, "beam_type": 0,
            "beam_config": {"db": db, "theta": theta, "phi": phi}}


def recording_forwarder(result):
    """(a forwarder that returns `result`, the list of the keywords of its calls)."""
    calls = []

    def forward(**kw):
        calls.append(kw)
        return result
    return forward, calls


@pytest.fixture
def loaded(beam_manager):
    m, checks = beam_manager(layout=(2, 1, 2))
    assert ok(m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM))
    assert ok(m.setBeamPattern(RFMode.RX, 2, BeamType.CHANNEL))
    checks.beam_calls.clear()
    checks.ic_calls.clear()
    return m, checks


@pytest.mark.parametrize("mode_filter, keys", [(F.TX, ["TX"]), (F.ALL, ["TX", "RX"]),
                                               (2, ["RX"]), (0, []), (F.RX | F.TX, ["TX", "RX"])])
def test_read_by_filter(loaded, log, mode_filter, keys):
    m, _ = loaded
    ret = m._getBatchBeamPattern(mode_filter)
    assert ok(ret) and list(ret.RetData) == keys
    for key in keys:
        assert ret.RetData[key] is m._BeamTable[key]
    assert log()[-1][2].startswith("getBatchBeamPattern with filter: BTModeFilter")


def test_read_defaults_to_all_and_shares_the_table(loaded, log):
    m, _ = loaded
    ret = m._getBatchBeamPattern()
    assert ("BeamTbl", "INFO", "getBatchBeamPattern with filter: BTModeFilter.ALL") in log()
    ret.RetData["TX"]["1"]["beam_description"] = "edited"
    assert m._getBatchBeamPattern(F.TX).RetData["TX"]["1"]["beam_description"] == "edited"


def test_read_without_table(beam_manager, log):
    m, _ = beam_manager(load=False)
    ret = m._getBatchBeamPattern()
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM, "BeamTable is not ready")
    assert ("BeamTbl", "ERROR", "BeamTable is not ready") in log()
    with pytest.raises(ValueError):
        m._getBatchBeamPattern(4)


def test_read_through_the_forwarder_reloads(loaded, log):
    m, _ = loaded
    remote = {"TX": {"9": steered(1)}, "RX": {}}
    forward, calls = recording_forwarder(RetType(data=remote))
    ret = m._getBatchBeamPattern(F.TX, forward)
    assert ok(ret) and ret.RetData == {"TX": remote["TX"]} and ret.RetData["TX"] is remote["TX"]
    assert m._BeamTable is remote
    assert calls[0]["func_name"] == "_load" and calls[0]["freq"] == 28.0
    assert ("BeamTbl", "INFO", "calling _load()") in log()

    failure = RetType(RetCode.ERROR_DB_SERVER, "down")
    assert m._getBatchBeamPattern(callback=lambda **kw: failure) is failure
    assert m._getBatchBeamPattern().RetMsg == "BeamTable is not ready"


@pytest.mark.parametrize("lumo", ["a/b", "../x", "k\0"])
def test_read_through_the_forwarder_with_an_unsafe_kit_name(loaded, beam_file, tmp_path, lumo):
    m, _ = loaded
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    remote = {"TX": {"9": steered(1)}, "RX": {}}
    forward, calls = recording_forwarder(RetType(data=remote))
    m._updateLumo(lumo)
    ret = m._getBatchBeamPattern(F.ALL, forward)
    assert ok(ret) and ret.RetData == remote and m._BeamTable is remote
    assert [(kw["func_name"], kw["lumo"]) for kw in calls] == [("_load", lumo)]
    # The forwarded table has no local file: saving it writes nothing anywhere.
    assert m._saveToBeamTableFile().RetCode is RetCode.ERROR_BF_BEAM_FILE
    assert m.setBeamPattern(RFMode.TX, 1, BeamType.BEAM).RetCode is RetCode.ERROR_BF_BEAM_FILE
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_read_of_a_payload_that_is_no_table_raises(loaded):
    m, _ = loaded
    with pytest.raises(TypeError):
        m._getBatchBeamPattern(callback=lambda **kw: RetType(data=None))


@pytest.mark.parametrize("option", [0, O.REPLACE_ALL])
def test_write_without_action(loaded, beam_file, option):
    m, _ = loaded
    saved, table = beam_file().read_bytes(), copy.deepcopy(m._BeamTable)
    ret = m._setBatchBeamPattern({"TX": {}}, option, None)
    assert ok(ret) and ret.RetData is None
    assert m._BeamTable == table and beam_file().read_bytes() == saved


def test_get_hands_back_the_batch(loaded):
    m, checks = loaded
    batch = {"TX": {"1": {"anything": 1}}}
    assert m._setBatchBeamPattern(batch, O.GET, None).RetData is batch
    assert checks.beam_calls == [] and checks.ic_calls == []


def test_export_validates_then_hands_back(loaded):
    m, checks = loaded
    batch = m._getBatchBeamPattern().RetData
    ret = m._setBatchBeamPattern(batch, O.UI_EXPORT, None)
    assert ok(ret) and ret.RetData is batch
    assert checks.beam_calls == [(RFMode.TX, -5, 0, 0, None)]
    assert [c[:2] for c in checks.ic_calls] == [(RFMode.RX, 0), (RFMode.RX, 1)]
    refusal = RetType(RetCode.ERROR_BF_BEAM, "refused")
    checks.beam_ret = refusal
    assert m._setBatchBeamPattern(batch, 3, None) is refusal


def test_validation_does_not_change_the_batch(loaded, log):
    m, checks = loaded
    checks.accept = (0, 0, 0)
    batch = {"TX": {"4": steered(2.5, 10, 20)}, "tx": {"x": None}, 7: None}
    before = copy.deepcopy(batch)
    ret = m._setBatchBeamPattern(batch, O.VALIDATE, None)
    assert ok(ret) and ret.RetData is None and batch == before
    assert checks.beam_calls == [(RFMode.TX, 2.5, 10, 20, None)]


def test_validation_failure_of_a_channel_group(loaded, log):
    m, checks = loaded
    checks.refuse = {1}
    batch = {"RX": {"2": m.getBeamPattern(RFMode.RX, 2).RetData}}
    ret = m._setBatchBeamPattern(batch, O.UI_IMPORT, None)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM,
                                          "Checking board_2 gain list failed")
    assert [c[1] for c in checks.ic_calls] == [0, 1]
    assert ("BeamTbl", "ERROR", "Checking board_2 gain list failed") in log()


def test_update_saves_once_and_returns_the_table(loaded, beam_file):
    m, checks = loaded
    channel = copy.deepcopy(m.getBeamPattern(RFMode.RX, 2).RetData)
    channel["channel_config"]["board_1"]["common_db"] = 0.5
    batch = {"RX": {"3": steered(-7, 1, 2, "r3"), "2": channel}, "XX": None,
             "TX": {"1": steered(-4)}}
    ret = m._setBatchBeamPattern(batch, O.UI_SAVE_UPSERT, None)
    assert ok(ret) and ret.RetData is m._BeamTable
    assert list(m._BeamTable["RX"]) == ["2", "3"]
    assert m._BeamTable["RX"]["3"] == steered(-7, 1, 2, "r3")
    assert m._BeamTable["RX"]["2"]["channel_config"]["board_1"]["common_db"] == 0.5
    assert m._BeamTable["TX"]["1"]["beam_config"]["db"] == -4
    assert json.loads(beam_file().read_text()) == m._BeamTable
    assert [c[0] for c in checks.beam_calls] == [RFMode.RX, RFMode.TX]


def test_update_stops_at_the_first_failing_beam(loaded, beam_file):
    m, _ = loaded
    refusal = RetType(RetCode.ERROR_BF_BEAM, "refused")

    def check(mode, gain, theta, phi, extra):
        return refusal if gain == 2 else RetType(data=(gain, theta, phi))
    ranges = [getattr(m, "_BeamPatternTableManager__" + n) for n in ("DR", "COMDR", "ELEDR")]
    other = T.BeamPatternTableManager("S", 9, 8, (2, 1, 2), (check, None))
    other._updateFreq(28.0, *ranges)
    assert ok(other._load(28.0))
    saved = beam_file().read_bytes()
    batch = {"TX": {"5": steered(1), "6": steered(2), "7": steered(3)}}
    assert other._setBatchBeamPattern(batch, O.SAVE, None) is refusal
    assert list(other._BeamTable["TX"]) == ["1", "5"]
    assert beam_file().read_bytes() == saved


def test_replace_installs_the_callers_maps(loaded, beam_file):
    m, checks = loaded
    tx, rx = {"8": steered(9)}, {}
    batch = {"RX": rx, "TX": tx, "other": 1}
    ret = m._setBatchBeamPattern(batch, O.UI_SAVE_REPLACE, None)
    assert ok(ret) and ret.RetData is m._BeamTable
    assert m._BeamTable["TX"] is tx and m._BeamTable["RX"] is rx
    assert list(m._BeamTable)[-2:] == ["TX", "RX"] and "other" not in m._BeamTable
    assert checks.beam_calls == [] and checks.ic_calls == []
    assert json.loads(beam_file().read_text())["TX"] == tx


def test_save_through_the_forwarder(loaded, beam_file):
    m, _ = loaded
    saved = beam_file().read_bytes()
    forward, calls = recording_forwarder(RetType())
    ret = m._setBatchBeamPattern({}, O.SAVE | O.GET, forward)
    assert ok(ret) and ret.RetData is m._BeamTable
    assert list(calls[0]) == ["func_name", "new_table"] and calls[0]["new_table"] is m._BeamTable
    failure = RetType(RetCode.ERROR_DB_FEEDBACK, "remote refused")
    assert m._setBatchBeamPattern({}, O.SAVE, lambda **kw: failure) is failure
    assert beam_file().read_bytes() == saved


@pytest.mark.parametrize("batch, option, error", [
    (None, O.SAVE, TypeError), ([], O.VALIDATE, TypeError),
    ({"TX": {}}, O.UI_SAVE_REPLACE, KeyError),
    ({"TX": None}, O.SAVE, AttributeError), ({"TX": None}, O.VALIDATE, AttributeError),
    ({"TX": {"x": steered(1)}}, O.SAVE, ValueError),
    ({"TX": {"1": {"beam_type": 0}}}, O.SAVE, KeyError),
    ({"TX": {"1": {"beam_type": 1, "channel_config": {}}}}, O.VALIDATE, KeyError),
    ({"TX": {"1": dict(steered(1), beam_description=5)}}, O.SAVE, TypeError),
    ({}, 16, ValueError), ({}, "\udcff", TypeError)])
def test_errors_raise(loaded, batch, option, error):
    m, _ = loaded
    with pytest.raises(error):
        m._setBatchBeamPattern(batch, option, None)


def test_replace_without_table_raises(beam_manager):
    m, _ = beam_manager(load=False)
    with pytest.raises(TypeError):
        m._setBatchBeamPattern({"TX": {}, "RX": {}}, O.UI_SAVE_REPLACE, None)
    ret = m._setBatchBeamPattern({"TX": {"1": steered(1)}}, O.SAVE, None)
    assert ret.RetMsg == "BeamTable is not ready"


def test_option_line(loaded, log):
    m, _ = loaded
    m._setBatchBeamPattern({}, 5, None)
    assert ("BeamTbl", "INFO", "setBatchBeamPattern with option: BTSetOption.UI_SAVE_UPSERT") \
        in log()


def test_keywords(loaded):
    m, _ = loaded
    ret = m._getBatchBeamPattern(mode_filter=F.RX, callback=None)
    assert list(ret.RetData) == ["RX"]
    batch = {"TX": {}}
    assert m._setBatchBeamPattern(batch_config=batch, option=O.GET, callback=None).RetData is batch


def test_replace_writes_into_the_table_held_after_reading_the_batch(loaded):
    # Reading a batch entry may run host code that reloads the table (and frees the old one):
    # the entry goes into the table that is current once it has been read, as the host's
    # "table[name] = batch[name]" does, never into the memory of the table that was dropped.
    m, _ = loaded
    fresh = {"TX": {}, "RX": {}}
    allocated = []

    class Batch(dict):
        def __getitem__(self, key):
            if key == "TX":
                m._getBatchBeamPattern(callback=lambda **kw: RetType(data=fresh))
                allocated.append({})  # reuses the memory of a dictionary just freed
            return dict.__getitem__(self, key)
    tx, rx = {"1": steered(1)}, {}
    ret = m._setBatchBeamPattern(Batch(TX=tx, RX=rx), O.UI_SAVE_REPLACE, None)
    assert ok(ret) and ret.RetData is fresh
    assert fresh["TX"] is tx and fresh["RX"] is rx
    assert allocated == [{}]
