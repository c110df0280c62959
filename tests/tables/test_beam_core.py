"""Beam manager construction, its members and the small state operations."""
import pytest

from orvocore import QelUtils
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

P = "_BeamPatternTableManager__"


def member(manager, name):
    return getattr(manager, P + name)


def provider(values):
    calls = []

    def layout():
        calls.append(1)
        return values
    layout.calls = calls
    return layout


@pytest.mark.parametrize("make_layout", [lambda: (4, 1, 4), lambda: provider((4, 1, 4)),
                                         lambda: [4, 1, 4]])
def test_layout_given_or_provided(files_dir, make_layout):
    layout = make_layout()
    m = T.BeamPatternTableManager("S", 9, 8, layout, None)
    assert (member(m, "num_board"), member(m, "num_ic_per_board"),
            member(m, "num_channel_per_ic"), member(m, "totalCH")) == (4, 1, 4, 16)
    if callable(layout):
        assert layout.calls == [1]


@pytest.mark.parametrize("layout, error", [((4, 1), ValueError), ((4, 1, 4, 2), ValueError),
                                           (4, TypeError), (provider((2, 2)), ValueError)])
def test_layout_must_be_three_values(files_dir, layout, error):
    with pytest.raises(error):
        T.BeamPatternTableManager("S", 9, 8, layout, None)


def test_checkers(files_dir):
    a, b, c = (lambda *x: None), (lambda *x: None), (lambda *x: None)
    m = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None)
    assert member(m, "func_beam_checking") is None and member(m, "func_ic_gain_checking") is None
    m = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), [a, b, c])
    assert member(m, "func_beam_checking") is a and member(m, "func_ic_gain_checking") is b
    with pytest.raises(IndexError):
        T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), (a,))


def test_state_after_construction_by_keyword(files_dir):
    m = T.BeamPatternTableManager(check_funcs=None, rf_layout=(2, 1, 4), num_beam=64,
                                  devtype=9, sn="S")
    assert m._BeamTable is None
    assert member(m, "web_mode") is False
    assert member(m, "defaultDir") == str(files_dir / "BeamTable")
    assert member(m, "path") == ""
    assert (member(m, "sn"), member(m, "devtype"), member(m, "num_beam")) == ("S", 9, 64)
    assert member(m, "freq") is None and member(m, "lumo") == ""
    assert member(m, "DR") == {} and member(m, "COMDR") == {} and member(m, "ELEDR") == {}
    assert not (files_dir / "BeamTable").exists()
    ret = m.getBeamIdStorage()
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, "", 64)


def test_files_directory_is_asked_at_each_construction(tmp_path, monkeypatch):
    asked = []

    def files_dir():
        asked.append(1)
        return tmp_path / ("d%d" % len(asked))
    monkeypatch.setattr(QelUtils._Utils, "_get_files_dir", staticmethod(files_dir))
    first = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None)
    second = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None)
    assert member(first, "defaultDir") == str(tmp_path / "d1" / "BeamTable")
    assert member(second, "defaultDir") == str(tmp_path / "d2" / "BeamTable")

    def broken():
        raise OSError("no files directory")
    monkeypatch.setattr(QelUtils._Utils, "_get_files_dir", staticmethod(broken))
    with pytest.raises(OSError):
        T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None)


def test_web_mode_never_asks_for_the_files_directory(monkeypatch):
    def refuse():
        raise AssertionError("asked")
    monkeypatch.setattr(QelUtils._Utils, "_get_files_dir", staticmethod(refuse))
    m = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None, is_web_mode=1)
    assert member(m, "web_mode") == 1
    assert not hasattr(m, P + "defaultDir") and not hasattr(m, P + "path")
    assert m.getBeamIdStorage().RetData == 8


def test_update_freq_and_lumo_keep_the_callers_objects(files_dir):
    m = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None)
    dr, com, ele = {"TX": [0, 1]}, [[[0, 1]]], None
    assert m._updateFreq(27.5, dr, com, ele) is None
    assert member(m, "freq") == 27.5
    assert member(m, "DR") is dr and member(m, "COMDR") is com and member(m, "ELEDR") is None
    assert m._updateFreq(freq=28, DR=None, comDR=None, eleDR=None) is None
    assert m._updateLumo("K") is None and member(m, "lumo") == "K"
    assert m._updateLumo(kitName="") is None and member(m, "lumo") == ""
    assert m._BeamTable is None


def test_class_shape():
    cls = T.BeamPatternTableManager
    assert cls.__module__ == "orvocore.qeldev.QelTableManager" and cls.__doc__ is None
    declared = ["__init__", "_updateFreq", "_updateLumo", "getBeamIdStorage", "_load",
                P + "generateDefaultBeamTableFile", P + "generateDefaultBeam",
                "_saveToBeamTableFile", "getBeamPattern", "setBeamPattern",
                P + "validateChannelConfig", "_getBatchBeamPattern", "_setBatchBeamPattern"]
    assert [n for n in vars(cls) if n in declared] == declared
    data = [n for n, v in vars(cls).items()
            if not n.startswith("__") and not callable(v) and not isinstance(v, property)]
    assert data == []
