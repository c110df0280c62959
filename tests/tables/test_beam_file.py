"""The beam table file: its name, its exact text, the default table and the save."""
import json
import os
import subprocess
import sys

import pytest

from orvocore.QelPublic import BeamType, RetCode, RFMode
from orvocore.qeldev import QelTableManager as T

NINE_LINES = ('{\n  "VERSION": "v2.0.0",\n  "SN": "S",\n  "DEV_TYPE": 9,\n  "FREQ": 28.0,\n'
              '  "LUMO_NAME": "",\n  "TX": {},\n  "RX": {}\n}')


def host_text(table):
    return json.dumps(table, indent=2, ensure_ascii=False).encode("utf-8")


@pytest.mark.parametrize("sn, freq, lumo, name", [
    ("S", 28.0, "", "Beam_Configuration_S_28GHz.json"),
    ("S", 28, "", "Beam_Configuration_S_28GHz.json"),
    ("S", 27.5, "", "Beam_Configuration_S_27.5GHz.json"),
    ("S", 28.25, "K", "Beam_Configuration_S_28.25GHz_K.json"),
    (1234, 28.0, "Kit A", "Beam_Configuration_1234_28GHz_Kit A.json"),
])
def test_file_name(beam_manager, files_dir, sn, freq, lumo, name):
    m, _ = beam_manager(sn=sn, freq=freq, lumo=lumo)
    path = files_dir / "BeamTable" / name
    assert m._BeamPatternTableManager__path == str(path)
    assert path.is_file()


def test_default_table_is_nine_lines(beam_manager, beam_file, log):
    m, _ = beam_manager()
    assert beam_file().read_bytes() == NINE_LINES.encode()
    assert ("BeamTbl", "INFO", "Generate Beam Table: %s" % beam_file()) in log()
    assert m._BeamTable == json.loads(NINE_LINES)


def test_integer_frequency_stays_an_integer(beam_manager, beam_file):
    beam_manager(freq=28)
    assert '"FREQ": 28,' in beam_file().read_text()


def test_text_matches_the_host_json_writer(beam_manager, beam_file):
    m, _ = beam_manager(lumo="Kit ä")
    assert m.setBeamPattern(RFMode.TX, 2, BeamType.CHANNEL, description='Ünï "q" \\ \t\x01') \
        .RetCode is RetCode.OK
    m._BeamTable["TX"]["2"]["extra"] = [1e-05, -9.5, float("inf"), None, True, [], {}, 2 ** 70]
    assert m._saveToBeamTableFile().RetCode is RetCode.OK
    data = beam_file(lumo="Kit ä").read_bytes()
    assert data == host_text(m._BeamTable)
    assert "Ünï".encode() in data and b"\\u00" not in data.replace(b"\\u0001", b"")
    assert b"1e-05" in data and b"Infinity" in data


def test_save_of_a_new_table_leaves_the_table_in_memory(beam_manager, beam_file):
    m, _ = beam_manager()
    before = m._BeamTable
    other = {"X": 1}
    assert m._saveToBeamTableFile(new_table=other).RetCode is RetCode.OK
    assert beam_file().read_bytes() == b'{\n  "X": 1\n}'
    assert m._BeamTable is before and m._BeamTable["TX"] == {}


def test_save_forwarder_gets_keywords_only(beam_manager, beam_file):
    m, _ = beam_manager()
    calls = []
    answer = object()

    def forward(*args, **kw):
        calls.append((args, list(kw.items())))
        return answer
    assert m._saveToBeamTableFile(forward) is answer
    table = {"T": 1}
    assert m._saveToBeamTableFile(callback=forward, new_table=table) is answer
    assert calls == [((), [("func_name", "_saveToBeamTableFile")]),
                     ((), [("func_name", "_saveToBeamTableFile"), ("new_table", table)])]
    assert calls[1][1][1][1] is table
    assert beam_file().read_bytes() == NINE_LINES.encode()

    def broken(**kw):
        raise LookupError("remote")
    with pytest.raises(LookupError):
        m._saveToBeamTableFile(broken)


def saving_failed(ret):
    return (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM_FILE, "BeamFile saving exception")


def test_save_before_any_load_fails(beam_manager, files_dir, log):
    m, _ = beam_manager(load=False)
    assert saving_failed(m._saveToBeamTableFile(new_table={"X": 1}))
    assert ("BeamTbl", "ERROR", "BeamFile saving exception") in log()
    assert list(files_dir.iterdir()) == []


def test_save_in_web_mode_without_forwarder_fails(beam_manager):
    m, _ = beam_manager(load=False, web=True)
    assert saving_failed(m._saveToBeamTableFile(new_table={"X": 1}))


@pytest.mark.parametrize("value", [object(), "\udcff", float("nan") + 1j])
def test_failed_write_keeps_the_previous_file(beam_manager, beam_file, value):
    m, _ = beam_manager()
    m._BeamTable["TX"]["1"] = {"beam_description": "keep"}
    assert m._saveToBeamTableFile().RetCode is RetCode.OK
    good = beam_file().read_bytes()
    m._BeamTable["TX"]["1"]["bad"] = value
    assert saving_failed(m._saveToBeamTableFile())
    assert beam_file().read_bytes() == good
    assert os.listdir(beam_file().parent) == [beam_file().name]


def test_save_keeps_the_permission_bits_of_the_file(beam_manager, beam_file):
    m, _ = beam_manager()
    beam_file().chmod(0o604)
    assert m._saveToBeamTableFile(new_table={"X": 1}).RetCode is RetCode.OK
    assert beam_file().stat().st_mode & 0o7777 == 0o604
    assert beam_file().read_bytes() == b'{\n  "X": 1\n}'


def test_no_table_in_memory_never_writes_null(beam_manager, beam_file):
    m, _ = beam_manager()
    assert m._load(28.0, callback=lambda **kw: "forwarded") == "forwarded"
    assert m._BeamTable is None
    assert saving_failed(m._saveToBeamTableFile())
    ret = m._setBatchBeamPattern({}, T.BTSetOption.SAVE, None)
    assert saving_failed(ret)
    assert beam_file().read_bytes() == NINE_LINES.encode()


def test_missing_directory_is_not_created_by_a_save(beam_manager, beam_file):
    m, _ = beam_manager()
    beam_file().unlink()
    beam_file().parent.rmdir()
    assert saving_failed(m._saveToBeamTableFile())
    assert not beam_file().parent.exists()


def test_default_table_is_returned_when_its_save_fails(beam_manager, files_dir, log):
    # A serial number that UTF-8 cannot hold names a file but cannot be written into it.
    m, _ = beam_manager(sn="S\udcff", load=False)
    ret = m._load(28.0)
    assert ret.RetCode is RetCode.OK and ret.RetData is m._BeamTable
    assert list(ret.RetData) == ["VERSION", "SN", "DEV_TYPE", "FREQ", "LUMO_NAME", "TX", "RX"]
    assert ret.RetData["SN"] == "S\udcff"
    assert ("BeamTbl", "ERROR", "BeamFile saving exception") in log()
    assert os.listdir(files_dir / "BeamTable") == []


def test_new_ids_follow_in_storing_order(beam_manager, beam_file):
    m, _ = beam_manager()
    for beam_id in (7, 3, 7):
        assert m.setBeamPattern(RFMode.RX, beam_id, BeamType.BEAM).RetCode is RetCode.OK
    assert list(m._BeamTable["RX"]) == ["7", "3"]
    text = beam_file().read_text()
    assert text.index('"7"') < text.index('"3"')
    assert beam_file().read_bytes() == host_text(m._BeamTable)


def longest_kit_name(beam_file, unit):
    """A kit name, made of `unit` as far as it goes, whose beam file name has exactly as many
    UTF-8 bytes as the file system allows in one name."""
    limit = os.pathconf(beam_file().parent.parent, "PC_NAME_MAX")
    spare = limit - len(beam_file().name.encode()) - 1  # the "_" before the kit name
    size = len(unit.encode())
    lumo = unit * (spare // size) + "k" * (spare % size)
    assert len(beam_file(lumo=lumo).name.encode()) == limit
    return lumo


@pytest.mark.parametrize("unit", ["k", "\u00e4", "\u6ce2"])
def test_longest_legal_file_name_is_saved_and_read_back(beam_manager, beam_file, unit):
    lumo = longest_kit_name(beam_file, unit)
    path = beam_file(lumo=lumo)
    m, _ = beam_manager(lumo=lumo)
    assert json.loads(path.read_bytes()) == m._BeamTable
    assert m.setBeamPattern(RFMode.TX, 1, BeamType.CHANNEL, description="long").RetCode \
        is RetCode.OK
    assert json.loads(path.read_bytes())["TX"]["1"]["beam_description"] == "long"
    reader, _ = beam_manager(lumo=lumo)
    assert reader._BeamTable == m._BeamTable and reader._BeamTable["LUMO_NAME"] == lumo
    assert os.listdir(path.parent) == [path.name]


STALE_PROBE = r"""
import os, sys
from orvocore.qeldev import QelTableManager as T
directory = os.path.join(sys.argv[1], "BeamTable")
os.mkdir(directory)
# What earlier processes of this id may have left: more names in a row than a save tries.
stale = {".orvo.%d.%d.tmp" % (os.getpid(), n): b"stale %d" % n for n in range(1, 102)}
for name, data in stale.items():
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)
m = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None)
assert m._load(28.0).RetCode == 0  # the default table, saved by this first write
written = sorted(set(os.listdir(directory)) - set(stale))
assert m._saveToBeamTableFile().RetCode == 0
for name, data in stale.items():
    with open(os.path.join(directory, name), "rb") as f:
        assert f.read() == data, name
print(written, sorted(set(os.listdir(directory)) - set(stale)))
"""


def test_leftover_temporary_files_neither_block_nor_are_touched(files_dir, beam_file):
    result = subprocess.run([sys.executable, "-c", STALE_PROBE, str(files_dir)],
                            env=dict(os.environ, ORVOCORE_FILES_DIR=str(files_dir)),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "%r %r" % ([beam_file().name], [beam_file().name])
    assert json.loads(beam_file().read_bytes())["SN"] == "S"
