"""Loading a beam table: from its file, generated, rewritten, forwarded, or refused."""
import json
import os
import subprocess
import sys

import pytest

from orvocore.QelPublic import RetCode
from orvocore.QelUtils import RetType
from orvocore.qeldev import QelTableManager as T

CURRENT = {"VERSION": "v2.0.0", "SN": "S", "DEV_TYPE": 9, "FREQ": 28.0, "LUMO_NAME": "",
           "TX": {"2": {"beam_description": "b", "beam_type": 0,
                        "beam_config": {"db": 1.5, "theta": 10, "phi": 1e-05}}},
           "RX": {}}


def beam_lines(log):
    return [(level, text) for name, level, text in log() if name == "BeamTbl"]


def write(path, table, indent=4):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(table, indent=indent), encoding="utf-8")


def host_text(table):
    return json.dumps(table, indent=2, ensure_ascii=False).encode("utf-8")


def loading_failed(ret):
    return (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM, "BeamTable loading exception")


@pytest.mark.parametrize("freq, lumo, shown", [(28, "", "28.0GHz, LUMO_NAME: ''"),
                                                (28.25, "K", "28.2GHz, LUMO_NAME: 'K'"),
                                                (27.95, "", "27.9GHz, LUMO_NAME: ''")])
def test_loading_line(beam_manager, log, freq, lumo, shown):
    m, _ = beam_manager(load=False)
    m._load(freq, lumo)
    assert beam_lines(log)[0] == ("INFO", "Loading Beam Table by: " + shown)


def test_missing_file_and_directory_are_created(beam_manager, beam_file, log):
    m, _ = beam_manager(load=False)
    ret = m._load(freq=28.0)
    assert ret.RetCode is RetCode.OK and ret.RetData is m._BeamTable
    assert ret.RetData["TX"] == {} and ret.RetData["RX"] == {}
    assert beam_file().is_file()
    assert m._BeamPatternTableManager__freq == 28.0 and m._BeamPatternTableManager__lumo == ""


def test_current_file_is_read_and_rewritten(beam_manager, beam_file, log):
    m, _ = beam_manager(load=False)
    write(beam_file(), CURRENT)
    ret = m._load(28.0)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.OK, "") and ret.RetData is m._BeamTable
    assert m._BeamTable == CURRENT
    assert beam_lines(log)[1:] == [
        ("INFO", "Beam Table version: v2.0.0"),
        ("INFO", "Loaded Beam Table from: %s" % beam_file()),
        ("DEBUG", "Saving beam file to %s" % beam_file())]
    assert beam_file().read_bytes() == host_text(CURRENT)
    # What the result hands out is the manager's own table.
    ret.RetData["TX"]["2"]["beam_description"] = "changed"
    assert m.getBeamPattern(0, 2).RetData["beam_description"] == "changed"


@pytest.mark.parametrize("header, shown", [({}, "None"), ({"VERSION": "v1.1.0"}, "v1.1.0"),
                                           ({"VERSION": None, "version": "v1.0.0"}, "v1.0.0"),
                                           ({"VERSION": "v2.0.0", "version": "v1.1.0"},
                                            "v2.0.0")])
def test_other_versions_are_rewritten_unchanged(beam_manager, beam_file, log, header, shown):
    m, _ = beam_manager(load=False)
    table = dict(header, TX={}, RX={})
    write(beam_file(), table)
    assert m._load(28.0).RetCode is RetCode.OK
    assert m._BeamTable == table
    lines = beam_lines(log)
    assert ("INFO", "Beam Table version: " + shown) in lines
    upgrade = ("INFO", "Upgrade Beam Table version to 2.0.0")
    assert (upgrade in lines) == (shown != "v2.0.0")
    assert beam_file().read_bytes() == host_text(table)


UTF8_PROBE = r"""
import locale, sys
from orvocore.qeldev import QelTableManager as T
assert locale.getpreferredencoding(False).lower() not in ("utf-8", "utf8")
m = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None)
print(ascii(m._load(28.0, "Kit").RetData["SN"]))
"""


def test_file_is_read_as_utf8_whatever_the_locale(beam_file, files_dir):
    write(beam_file(lumo="Kit"), dict(CURRENT, LUMO_NAME="Kit", SN="Ünï"))
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    result = subprocess.run([sys.executable, "-c", UTF8_PROBE], env=env, capture_output=True,
                            text=True, check=True)
    assert result.stdout.strip() == ascii("Ünï")
    assert json.loads(beam_file(lumo="Kit").read_bytes().decode("utf-8"))["SN"] == "Ünï"


@pytest.mark.parametrize("content", [b"{not json", b"[1, 2]", b"\xff\xfe{}", b""])
def test_unreadable_file_leaves_no_table(beam_manager, beam_file, log, content):
    m, _ = beam_manager(load=False)
    beam_file().parent.mkdir()
    beam_file().write_bytes(content)
    assert loading_failed(m._load(28.0))
    assert m._BeamTable is None
    assert beam_file().read_bytes() == content
    assert ("BeamTbl", "ERROR", "BeamTable loading exception") in log()


def test_failed_rewrite_keeps_the_table_read(beam_manager, beam_file):
    m, _ = beam_manager(load=False)
    beam_file().parent.mkdir()
    # Reads fine, but a lone surrogate cannot be written back as UTF-8.
    text = '{"SN": "\\udcff", "TX": {}, "RX": {}}'
    beam_file().write_text(text)
    ret = m._load(28.0)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM_FILE, "BeamFile saving exception")
    assert m._BeamTable == {"SN": "\udcff", "TX": {}, "RX": {}}
    assert beam_file().read_text() == text


def test_forwarded_load(beam_manager, files_dir):
    m, _ = beam_manager(load=False, layout=(2, 2, 4), num_beam=16)
    calls = []
    answer = ["not a record"]

    def forward(*args, **kw):
        calls.append((args, list(kw.items())))
        return answer
    assert m._load(28.5, "K", forward) is answer
    assert calls == [((), [("func_name", "_load"), ("freq", 28.5), ("lumo", "K"), ("devtype", 9),
                           ("num_beam", 16), ("rf_layout", (2, 2, 4)), ("check_funcs", None),
                           ("web_client_id", None)])]
    assert m._BeamTable is None and list(files_dir.iterdir()) == []
    assert m._BeamPatternTableManager__freq == 28.5 and m._BeamPatternTableManager__lumo == "K"

    def broken(**kw):
        raise ConnectionError("remote")
    with pytest.raises(ConnectionError):
        m._load(28.0, callback=broken)


def test_web_mode(beam_manager, files_dir, log):
    m, _ = beam_manager(load=False, web=True)
    assert loading_failed(m._load(28.0))
    assert m._load(28.0, 5, lambda **kw: kw["lumo"]) == 5
    assert list(files_dir.iterdir()) == []


@pytest.mark.parametrize("freq, lumo, error", [("28", "", TypeError), (None, "", TypeError),
                                                (28.0, None, TypeError), (28.0, 3, TypeError)])
def test_wrong_kinds_raise_before_the_file(beam_manager, files_dir, freq, lumo, error):
    m, _ = beam_manager(load=False)
    with pytest.raises(error):
        m._load(freq, lumo, lambda **kw: pytest.fail("forwarded"))
    assert list(files_dir.iterdir()) == []


UNSAFE = [("../S", ""), ("S", "../../x"), ("S", "a/b"), ("S", "a\\b"), ("S\0", ""), ("S", "k\0")]


@pytest.mark.parametrize("sn, lumo", UNSAFE)
def test_names_that_leave_the_directory_are_refused(beam_manager, tmp_path, sn, lumo, log):
    m, _ = beam_manager(load=False, sn=sn)
    ret = m._load(28.0, lumo)
    assert loading_failed(ret)
    assert ("BeamTbl", "ERROR", "BeamTable loading exception") in log()
    assert m._BeamTable is None
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == ["files"]
    # Nothing can be written under the old path either.
    ret = m._saveToBeamTableFile(new_table={"X": 1})
    assert ret.RetCode is RetCode.ERROR_BF_BEAM_FILE


@pytest.mark.parametrize("sn, lumo", UNSAFE)
def test_names_that_leave_the_directory_are_forwarded(beam_manager, beam_file, tmp_path, sn,
                                                      lumo):
    m, _ = beam_manager(load=False, sn=sn)
    if sn == "S":  # a good table first: its path must not outlive the forwarded load
        assert m._load(28.0).RetCode is RetCode.OK
    before = sorted(tmp_path.rglob("*"))
    calls = []
    answer = RetType(data={"TX": {}, "RX": {}})

    def forward(**kw):
        calls.append(kw)
        return answer
    assert m._load(27.5, lumo, forward) is answer
    assert [(kw["func_name"], kw["freq"], kw["lumo"]) for kw in calls] == [("_load", 27.5, lumo)]
    assert m._BeamTable is None
    assert (m._BeamPatternTableManager__freq, m._BeamPatternTableManager__lumo) == (27.5, lumo)
    # A later local save has no file to write: neither the unsafe one nor the previous one.
    assert m._BeamPatternTableManager__path == ""
    ret = m._saveToBeamTableFile(new_table={"X": 1})
    assert ret.RetCode is RetCode.ERROR_BF_BEAM_FILE
    assert sorted(tmp_path.rglob("*")) == before
    if sn == "S":
        assert json.loads(beam_file().read_bytes())["FREQ"] == 28.0


def test_directory_that_cannot_be_made(beam_manager, files_dir):
    m, _ = beam_manager(load=False)
    (files_dir / "BeamTable").write_text("a file where the directory belongs")
    assert loading_failed(m._load(28.0))
    assert m._BeamTable is None


def test_reload_after_kit_change(beam_manager, beam_file):
    m, _ = beam_manager()
    m._updateLumo("K")
    assert m._BeamPatternTableManager__path == str(beam_file())
    ret = m._load(28.0, "K")
    assert ret.RetData["LUMO_NAME"] == "K"
    assert m._BeamPatternTableManager__path == str(beam_file(lumo="K"))
    assert os.path.isfile(beam_file(lumo="K")) and os.path.isfile(beam_file())
