"""The README's usage section and the python blocks of docs/ run as written: each python block in a
fresh interpreter and a fresh working directory where the usage section's shell commands, run as
from the repository root, have put the sample files into ./files; and runs again there, in what the
first run left, as a reader who runs it twice would. Statements of the README and docs/ are tried
too: the calibration table's KeyErrors and unchecked header, the kits' time stamps, names, renames
and re-reading, the per-polarisation table, the beam table without a kit and its v1.1.0 layout,
the kit and delta file formats, the converter's state and reference answers, its reference wait,
its log of the versions and the dual box's harmonic windows; and what the wrong arguments give that
are no TypeError, an edit making a kit custom, and a per-polarisation table's stream checked
against the constructor's frequency."""
import errno
import io
import json
import logging
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

import pytest

from orvocore.QelPublic import (PELL_SYS, UD_PLO, UD_REF, BeamType, DevInterface, NembRFMode,
                                RetCode, RFMode)
from orvocore.QelUtils import RetType
from orvocore.qeldev import DevConverter, QelTableManager
from orvocore.qeldev.DevConverter import UDConverter
from orvocore.qeldev.DevTorvelBrenk import TorvelBrenk
from orvocore.qeldev.DevVoxa import Voxa
from orvocore.qeldev.device import QelDevType

ROOT = pathlib.Path(__file__).resolve().parents[1]
SECTION = "## Using orvocore from your own code"
MODULES = ("orvocore.qeldev.QelTableManager", "orvocore.qeldev.DevConverter",
           "orvocore.qeldev.DevVoxa", "orvocore.qeldev.DevTorvelBrenk")
DOCS = sorted((ROOT / "docs").glob("*.md"))


def fenced_blocks(path, language, heading=None):
    """(line number, code) of each fenced block of that language in the file at `path`: in the
    part under `heading` up to the next heading of its level or above, or in the whole file."""
    lines = path.read_text(encoding="utf-8").splitlines()
    level = heading.split(" ")[0] if heading else None
    blocks, code, inside = [], None, heading is None
    for number, line in enumerate(lines, 1):
        if code is None and heading is not None and line == heading:
            inside = True
        elif code is None and inside and level and line.startswith("#") and (
                len(line.split(" ")[0]) <= len(level)):
            break
        elif inside and code is None and line == "```" + language:
            code, start = [], number + 1
        elif code is not None and line == "```":
            blocks.append((start, "\n".join(code) + "\n"))
            code = None
        elif code is not None:
            code.append(line)
    return blocks


def usage_blocks(language="python"):
    """(README line number, code) of each fenced block of that language in the usage section, up
    to the next level-2 heading."""
    return fenced_blocks(ROOT / "README.md", language, SECTION)


def doc_blocks():
    """(where, code) of every python block: the README's usage section, then each file of docs/."""
    found = [("README.md:%d" % line, code) for line, code in usage_blocks()]
    for path in DOCS:
        found += [("docs/%s:%d" % (path.name, line), code)
                  for line, code in fenced_blocks(path, "python")]
    return found


def imported_modules(code):
    """The orvocore.qeldev modules a block imports, by their full names."""
    found = set()
    for package, names in re.findall(r"^from (orvocore\.qeldev\S*) import (.+)$", code, re.M):
        found.add(package)
        found.update(package + "." + name.split("#")[0].strip() for name in names.split(","))
    return found


def test_usage_section_has_a_block_for_every_module():
    blocks = usage_blocks()
    assert blocks, "README.md has no python blocks under " + SECTION
    imported = set().union(*(imported_modules(code) for _, code in blocks))
    assert [m for m in MODULES if m not in imported] == []


@pytest.fixture
def sample_workdir(tmp_path):
    """A working directory laid out as the repository root (its examples/), where the section's
    shell blocks have run, and no ORVOCORE_FILES_DIR set."""
    shutil.copytree(ROOT / "examples", tmp_path / "examples",
                    ignore=shutil.ignore_patterns("__pycache__"))
    env = dict(os.environ)
    env.pop("ORVOCORE_FILES_DIR", None)
    for line, code in usage_blocks("sh"):
        done = subprocess.run(["bash", "-e", "-c", code], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, "sh block at README.md line %d:\n%s" % (line, done.stderr)
    return tmp_path, env


def test_the_shell_block_puts_every_sample_file_into_files(sample_workdir):
    cwd, _ = sample_workdir
    samples = ROOT / "examples" / "files"
    assert usage_blocks("sh"), "no sh block puts the sample files into ./files"
    for sample in samples.glob("*.csv"):
        assert (cwd / "files" / sample.name).read_bytes() == sample.read_bytes()


@pytest.mark.parametrize("where, code", [pytest.param(where, code, id=where)
                                         for where, code in doc_blocks()])
def test_usage_block_runs_as_written(where, code, sample_workdir):
    cwd, env = sample_workdir
    for run in ("first", "second"):
        done = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, "block at %s, %s run:\n%s" % (where, run, done.stderr)


@pytest.mark.parametrize("getter, key", [("getDR", "DR"), ("getCOMDR", "BOARD_1"),
                                         ("getELEDR", "BOARD_1")])
@pytest.mark.parametrize("parsed", [False, True], ids=["no parse", "failed parse"])
def test_gain_ranges_before_a_successful_parse(files_dir, getter, key, parsed):
    cali = QelTableManager.CalibrationTableManager("SN-DEMO-01", 28, lambda: (4, 1, 4))
    if parsed:
        assert cali.parse(28).RetCode is RetCode.ERROR_BF_CALI_PATH
    with pytest.raises(KeyError) as raised:
        getattr(cali, getter)()
    assert raised.value.args == (key,)


def kits():
    return QelTableManager.LumoTableManager(devtype=3, total_ch=4, support_dev=[3])


def test_full_name_is_a_stamp_of_the_local_time_now(files_dir):
    before = time.time()
    name = kits().computeLumoFullName("MyKit")
    after = time.time()
    found = re.fullmatch(r"MyKit_(\d{14})(\d{2})([+-]\d{4})", name)
    assert found, name
    stamps = {time.strftime("%Y%m%d%H%M%S", time.localtime(moment)) for moment in (before, after)}
    assert found[1] in stamps
    assert found[3] == time.strftime("%z", time.localtime(before))


def write_custom_kit(files_dir, name):
    (files_dir / ("LUMO_" + name + ".csv")).write_text(
        "LUMO_NAME,%s\nDEV_TYPE,3\nTYPE,1\nSPACING,5.0,5.0\nSTEERING_H,-60.0,60.0\n"
        "STEERING_V,-45.0,45.0\nOFFSET_TX,0,0,0,0\nOFFSET_RX,0,0,0,0\n" % name, encoding="utf-8")


@pytest.mark.parametrize("name, stamped", [
    ("Kit_2024061514302512+0200", True),
    ("Kit_2024022914302500-0130", True),  # a leap day, a negative offset
    ("Kit_20240615143025ab+0200", True),  # the two characters after the seconds: any
    ("Kit_2024061523596199+9959", True),  # seconds up to 61; the offset's hours unchecked
    ("Kit_2024061514302500+0200+rest", True),  # past the next same sign: not looked at
    ("Kit_2024061514302500+0200-12", False),  # another sign is part of the offset
    ("Kit", False),
    ("Old_Name", False),  # renamed: the whole old name, "_" and a stamp
    ("Kit_2023022914302500+0200", False),  # no such day
    ("Kit_2024061514302500+0260", False),  # offset minutes above 59
    ("Kit_2024061524302500+0200", False),  # hour 24
    ("Kit_202406151430250+0200", False),  # 13 digits
    ("Kit_2024061514302500", False),  # no offset
    ("Kit_2024061514302500+020", False),  # three offset digits
    ("2024061514302500+0200", False),  # no "_"
])
def test_what_counts_as_a_stamp(files_dir, name, stamped):
    write_custom_kit(files_dir, name)
    listed = kits().getLumoList().RetData
    if stamped:
        assert listed == [name] and (files_dir / ("LUMO_" + name + ".csv")).exists()
    else:
        assert len(listed) == 1 and re.fullmatch(re.escape(name) + r"_\d{16}[+-]\d{4}", listed[0])
        assert sorted(os.listdir(files_dir)) == ["LUMO_" + listed[0] + ".csv"]


def test_standby_gain_range_of_a_polarised_table_is_a_warning(files_dir):
    cali = QelTableManager.CalibrationTableManager("SN-DEMO-01", 28, lambda: (4, 1, 4),
                                                   support_polar=True)
    ret = cali.getDR(NembRFMode.STANDBY)
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, "DR not support for STANDBY mode",
                                                      None)


def test_polarised_table_has_the_built_in_one_and_no_files_directory(files_dir):
    sample = (ROOT / "examples" / "files" / "SN-DEMO-01_28GHz.csv").read_text(encoding="utf-8")
    (files_dir / "SN-DEMO-01_28GHz.csv").write_text(sample, encoding="utf-8")  # not looked for
    cali = QelTableManager.CalibrationTableManager("SN-DEMO-01", 28, lambda: (4, 1, 4),
                                                   support_polar=True)
    assert not hasattr(cali, "defaultDir")
    assert cali.getFrequencyList().RetData == [26.5, 27.0, 27.5, 28.0, 28.5, 29.0, 29.5]
    built_in = QelTableManager.quillet_cali["DR"]
    assert cali.getDR().RetData == built_in
    assert cali.getDR().RetData["TX"]["HORIZON"] == [-9.5, 5.0]
    assert cali.getDR(NembRFMode.RX).RetData == built_in["RX"]
    with pytest.raises(AttributeError):
        cali.parse(28)
    assert cali.getDR().RetData == built_in
    assert cali.parse(28, io.StringIO(sample)).RetCode is RetCode.OK
    assert cali.getDR().RetData == {"RX": [-12.5, 8.0], "TX": [-10.0, 6.5]}  # the stream's


def test_beam_table_without_a_kit(files_dir):
    def beam_check(mode, gain, theta, phi, _):
        return RetType(data=(gain, theta, phi))

    beams = QelTableManager.BeamPatternTableManager("SN-DEMO-01", 3, 4, lambda: (4, 1, 4),
                                                    (beam_check, lambda *args: RetType()))
    dr = {"TX": [-10.0, 6.5], "RX": [-12.5, 8.0]}
    beams._updateFreq(28, dr, [[[-10.0, 0.0]] * 4, [[-12.0, 0.0]] * 4], [[[3.0]] * 4, [[4.0]] * 4])
    assert beams._load(28, "").RetCode is RetCode.OK
    assert os.listdir(files_dir / "BeamTable") == ["Beam_Configuration_SN-DEMO-01_28GHz.json"]
    assert beams.getBeamPattern(RFMode.TX, 1).RetCode is RetCode.OK


# The converter, on a scripted device.

SETUP = {"GET_FW_VER": "1.4.0", "GET_HW_VER": "UDC-HW-2", "GET_ALL_STATUS": "0,0,0",
         "GET_LO_CAPABILITY": "6000000000,30000000000",
         "GET_LO_RANGE": "18000000000,26000000000", "SET_REF_CONFIG": 0}


@pytest.fixture
def converter(scripted_transport):
    """A converter after _initDevStruct() and its transport."""
    link = scripted_transport(SETUP)
    conv = UDConverter(link, "UDC-DEMO-01", QelDevType.DEV_PELL.value, DevInterface.ETHERNET)
    conv._initDevStruct()
    link.sent.clear()
    return conv, link


@pytest.mark.parametrize("answer, outcome", [
    ("0,0,1", (PELL_SYS.NORMAL, UD_PLO.LOCK, UD_REF.EXTERNAL)),
    (" 1 ,+0,-0,17,9", (PELL_SYS.ERROR, UD_PLO.LOCK, UD_REF.INTERNAL)),  # the first three used
    ("0,0,1,x", ValueError),  # a further field is read too
    ("0,0,1,2.5", ValueError),
    ("0,0,1,", ValueError),
    ("", ValueError),
    ("0", TypeError),
    ("0,0", IndexError),
])
def test_all_status_answer(converter, answer, outcome):
    conv, link = converter
    link.answers["GET_ALL_STATUS"] = answer
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            conv.getUDState()
    else:
        states = conv.getUDState().RetData
        assert tuple(states.values()) == outcome
        assert list(states) == ["SYSTEM", "PLO_LOCK", "REF_LOCK"]
    assert link.sent == ["GET_ALL_STATUS"]


def test_reference_configuration_4_is_the_box_external_100mhz(converter, scripted_transport):
    conv, link = converter
    link.answers["GET_REF_CONFIG"] = "4"
    with pytest.raises(IndexError):
        conv.getRefConfig()
    assert link.sent == ["GET_REF_CONFIG"]
    box = Voxa(scripted_transport(dict(SETUP, GET_REF_CONFIG="4")), "VX-DEMO-7",
               QelDevType.DEV_VOXA.value, DevInterface.ETHERNET)
    assert box.getRefConfig().RetData == {"source": UD_REF.EXTERNAL, "freq": 100000}


FAILED = RetType(RetCode.ERROR_CMD, "link down")


@pytest.mark.parametrize("statuses, code", [
    (["1", "0", "1", "0", "1"], RetCode.ERROR_REF_CHANGE),  # never two in a row
    (["1", FAILED, "1", FAILED, "1"], RetCode.ERROR_REF_CHANGE),
    (["1", FAILED, "1", "1"], RetCode.OK),
    (["0", "1", "1"], RetCode.OK),
])
def test_reference_wait_counts_two_answers_in_a_row(converter, monkeypatch, statuses, code):
    monkeypatch.setattr(DevConverter, "sleep", lambda seconds: None)
    conv, link = converter
    link.answers["GET_REF_STATUS"] = statuses + ["end of script"]  # never read
    ret = conv.setRefSource(UD_REF.EXTERNAL, ext_ref_freq=10000, timeout=1)
    assert ret.RetCode is code
    assert link.sent == ["SET_REF_CONFIG 3"] + ["GET_REF_STATUS"] * len(statuses)


def test_init_logs_the_versions_and_keeps_only_the_firmware(scripted_transport, caplog):
    caplog.set_level(logging.INFO, logger="Device")
    link = scripted_transport(SETUP)
    conv = UDConverter(link, "UDC-DEMO-01", QelDevType.DEV_PELL.value, DevInterface.ETHERNET)
    conv._initDevStruct()
    assert ("Device", logging.INFO, "DEV_PELL: UDC-HW-2, FW: 1.4.0") in caplog.record_tuples
    assert str(conv._fw_ver) == "1.4.0"
    assert not [name for name, value in vars(conv).items() if value == "UDC-HW-2"]
    link.answers["GET_FW_VER"] = "2.0.0"
    assert conv.queryFWVer().RetData == "2.0.0"  # asked again


# The dual box's harmonic check: a window of bandwidth + 20000 kHz around each LO fraction.

@pytest.mark.parametrize("divisor", [8, 4, 2, 1])
@pytest.mark.parametrize("offset, warns", [(-120001, False), (-120000, True), (0, True),
                                           (120000, True), (120001, False)])
def test_dual_box_harmonic_windows(divisor, offset, warns):
    lo, bandwidth = 24000000, 100000
    box = TorvelBrenk(None, "TB-DEMO-01", QelDevType.DEV_TORVEL_BRENK.value,
                      DevInterface.ETHERNET)  # a transport it never uses
    centre = lo // divisor
    ret = box.checkHarmonic(lo, centre + offset, bandwidth)
    assert ret.RetCode is RetCode.OK and ret.RetData is warns
    if warns:
        assert ret.RetMsg.endswith("by IF range: (%d.0, %d.0)" % (centre - 120000, centre + 120000))
    else:
        assert ret.RetMsg == ""


# What a wrong argument gives where it is not a TypeError.

@pytest.mark.parametrize("polar", [False, True], ids=["file", "per-polarisation"])
@pytest.mark.parametrize("mode", ["TX", 0.0])
def test_gain_range_of_a_mode_that_is_no_member_or_integer(files_dir, polar, mode):
    cali = QelTableManager.CalibrationTableManager("SN-DEMO-01", 28, lambda: (4, 1, 4),
                                                   support_polar=polar)
    with pytest.raises(AttributeError, match="has no attribute 'name'"):
        cali.getDR(mode)


def test_a_mode_is_taken_by_its_name(files_dir):
    sample = (ROOT / "examples" / "files" / "SN-DEMO-01_28GHz.csv").read_text(encoding="utf-8")
    cali = QelTableManager.CalibrationTableManager("SN-DEMO-01", 28, lambda: (4, 1, 4),
                                                   fetchCsvFromFile=False)
    assert cali.parse(28, io.StringIO(sample)).RetCode is RetCode.OK
    assert cali.getDR(NembRFMode.TX).RetData == cali.getDR(RFMode.TX).RetData == [-10.0, 6.5]
    with pytest.raises(AttributeError):
        cali.getDR("TX")


def test_no_serial_number_is_used_as_the_text_none(files_dir):
    sample = (ROOT / "examples" / "files" / "SN-DEMO-01_28GHz.csv").read_text(encoding="utf-8")
    (files_dir / "None_28GHz.csv").write_text(sample.replace("SN,SN-DEMO-01", "SN,None"),
                                              encoding="utf-8")
    cali = QelTableManager.CalibrationTableManager(None, 28, lambda: (4, 1, 4))
    assert cali.getFrequencyList().RetData == [28.0]
    ret = cali.parse(28)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_CALI_INCOMPLTE, "Wrong SN!")


GOOD_KIT = dict(spacing=[5.0, 5.0], steeringH=[-60, 60], steeringV=[-45, 45], offsetTx=[0] * 4,
                offsetRx=[0] * 4)


@pytest.mark.parametrize("name, changes, outcome", [
    ("K", dict(spacing=["x", 1]), "exception"),
    ("K", dict(steeringV=[-45, None]), "exception"),
    ("K", dict(offsetTx=["a", 0, 0, 0]), "exception"),
    ("K", dict(offsetRx="abcd"), "exception"),
    ("K", dict(spacing="ab"), TypeError),
    (5, {}, TypeError),
])
def test_kit_values_that_do_not_convert(files_dir, name, changes, outcome):
    manager = kits()
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            manager.setLumoInfo(name, **dict(GOOD_KIT, **changes))
    else:
        ret = manager.setLumoInfo(name, **dict(GOOD_KIT, **changes))
        assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, outcome)
    assert manager._LumoTable == {}


DUAL_INTEGERS = {
    "setLoFreq": lambda box, v: box.setLoFreq(v),
    "setRfFreq": lambda box, v: box.setRfFreq(v),
    "setRefSource": lambda box, v: box.setRefSource(v),
    "setTRx": lambda box, v: box.setTRx(v),
    "setTxUdGain": lambda box, v: box.setTxUdGain(v),
    "setRxUdGain": lambda box, v: box.setRxUdGain(v),
    "setBeam theta": lambda box, v: box.setBeam(v, 0),
    "setBeam phi": lambda box, v: box.setBeam(0, v),
    "setBeam gain": lambda box, v: box.setBeam(0, 0, gain=v),
    "setAzElBeam gain": lambda box, v: box.setAzElBeam(0, 0, gain=v),
    "checkHarmonic lo": lambda box, v: box.checkHarmonic(v, 3000000, 100000),
    "checkHarmonic if": lambda box, v: box.checkHarmonic(24000000, v, 100000),
    "checkHarmonic bandwidth": lambda box, v: box.checkHarmonic(24000000, 3000000, v),
}


@pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError),
                                          (float("-inf"), OverflowError),
                                          (10 ** 20, OverflowError)])
@pytest.mark.parametrize("operation", list(DUAL_INTEGERS))
def test_dual_box_whole_numbers_that_are_none(scripted_transport, operation, value, error):
    link = scripted_transport({})
    box = TorvelBrenk(link, "TB-DEMO-01", QelDevType.DEV_TORVEL_BRENK.value, DevInterface.ETHERNET)
    with pytest.raises(error):
        DUAL_INTEGERS[operation](box, value)
    assert link.sent == []


def test_dual_box_harmonic_margin_beyond_64_bits():
    box = TorvelBrenk(None, "TB-DEMO-01", QelDevType.DEV_TORVEL_BRENK.value, DevInterface.ETHERNET)
    with pytest.raises(OverflowError):
        box.checkHarmonic(24000000, 3000000, 2 ** 63 - 1)


@pytest.mark.parametrize("azimuth, elevation", [(float("nan"), 0), (0, float("inf")), (10 ** 20, 0)])
def test_dual_box_angles_that_are_none_are_refused(scripted_transport, azimuth, elevation):
    link = scripted_transport({})
    box = TorvelBrenk(link, "TB-DEMO-01", QelDevType.DEV_TORVEL_BRENK.value, DevInterface.ETHERNET)
    assert box.setAzElBeam(azimuth, elevation).RetCode is RetCode.ERROR_BF_BEAM
    assert link.sent == []


# A kit's name comes from its name row; editing makes a kit custom.

def write_kit(files_dir, file_name, name_row, kit_type):
    (files_dir / ("LUMO_" + file_name + ".csv")).write_text(
        "LUMO_NAME,%s\nDEV_TYPE,3\nTYPE,%d\nSPACING,5.0,5.0\nSTEERING_H,-60.0,60.0\n"
        "STEERING_V,-45.0,45.0\nOFFSET_TX,0,0,0,0\nOFFSET_RX,0,0,0,0\n" % (name_row, kit_type),
        encoding="utf-8")


def test_an_official_kit_is_listed_under_its_name_row(files_dir):
    name = "New_2024061514302512+0200"
    write_kit(files_dir, "Old", name, 0)
    write_kit(files_dir, "Zeta", "Zeta", 0)  # keeps the table from being empty, and so read again
    manager = kits()
    assert manager.getLumoList().RetData == [name, "Zeta"]
    assert manager._selectLumo("Old").RetCode is not RetCode.OK
    assert manager.saveLumoFile(name).RetCode is RetCode.OK  # a second copy
    files = ["LUMO_Old.csv", "LUMO_Zeta.csv"]
    assert sorted(os.listdir(files_dir)) == sorted(files + ["LUMO_" + name + ".csv"])
    assert manager.setLumoInfo(name, **GOOD_KIT).RetData == name  # custom now: it may be deleted
    assert manager.deleteLumoInfo(name).RetCode is RetCode.OK  # that copy only
    assert sorted(os.listdir(files_dir)) == files
    manager.getLumoList(force_refresh=True)
    assert manager.setLumoInfo(name, **GOOD_KIT).RetData == name
    ret = manager.deleteLumoInfo(name)  # no copy left under its name
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    assert sorted(os.listdir(files_dir)) == files
    assert manager.getLumoList().RetData == ["Zeta"]
    assert manager.getLumoList(force_refresh=True).RetData == [name, "Zeta"]


def test_a_failed_deletion_of_the_only_kit_lists_it_again_at_once(files_dir):
    name = "New_2024061514302512+0200"
    write_kit(files_dir, "Old", name, 0)
    manager = kits()
    assert manager.getLumoList().RetData == [name]
    assert manager.setLumoInfo(name, **GOOD_KIT).RetData == name  # custom, no file of its name
    ret = manager.deleteLumoInfo(name)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    assert manager.getLumoList().RetData == [name]  # the manager held no kit: read again
    assert manager.getLumoInfo(name).RetData["TYPE"] == 0


S0, S1 = "2024061514302512+0200", "2025010100000000+0000"


@pytest.mark.parametrize("file_kit, name_row, listed", [
    ("Old", "New", "New_"),  # no stamp in the file name: its name row holds, then stamped
    ("New_" + S1, "Old_" + S0, "New_" + S1),  # a rename not finished
    ("Demo_" + S0, "Other_" + S0, "Demo_" + S0),  # whatever stamp the name row carries
])
def test_a_custom_kit_is_the_kit_its_file_name_gives(files_dir, file_kit, name_row, listed):
    write_kit(files_dir, file_kit, name_row, 1)
    [kit] = kits().getLumoList().RetData
    if listed.endswith("_"):
        assert re.fullmatch(re.escape(listed) + r"\d{16}[+-]\d{4}", kit)
        assert os.listdir(files_dir) == ["LUMO_" + kit + ".csv"]
        text = (files_dir / ("LUMO_" + kit + ".csv")).read_bytes().decode("utf-8")
        assert text.startswith("LUMO_NAME," + kit + "\r\n")  # the name row rewritten
    else:
        assert kit == listed and os.listdir(files_dir) == ["LUMO_" + file_kit + ".csv"]


def test_editing_an_official_kit_makes_it_custom(files_dir):
    write_kit(files_dir, "Patch2x2", "Patch2x2", 0)
    manager = kits()
    manager.getLumoList()
    edit = dict(GOOD_KIT, spacing=[6.0, 6.0])
    assert manager.setLumoInfo("Patch2x2", custom=0, **edit).RetData == "Patch2x2"
    assert manager.getLumoInfo("Patch2x2").RetData["SPACING"] == [5.0, 5.0]  # not changed
    assert manager.setLumoInfo("Patch2x2", **edit).RetData == "Patch2x2"
    assert manager.getLumoInfo("Patch2x2").RetData["TYPE"] == 1
    assert manager.saveLumoFile("Patch2x2").RetCode is RetCode.OK

    def beam_check(mode, gain, theta, phi, _):
        return RetType(data=(gain, theta, phi))

    beams = QelTableManager.BeamPatternTableManager("SN-DEMO-01", 3, 4, lambda: (1, 1, 4),
                                                    (beam_check, lambda *args: RetType()))
    beams._updateFreq(28, {"TX": [-10.0, 6.5], "RX": [-12.5, 8.0]}, [[[-10.0, 0.0]], [[-12.0, 0.0]]],
                      [[3.0], [4.0]])
    assert beams._load(28, "Patch2x2").RetCode is RetCode.OK
    steered = {"db": 3.5, "theta": 0, "phi": 0}
    assert beams.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, steered).RetCode is RetCode.OK

    (stamped,) = kits().getLumoList().RetData  # the next reading
    assert re.fullmatch(r"Patch2x2_\d{16}[+-]\d{4}", stamped)
    assert not (files_dir / "LUMO_Patch2x2.csv").exists()
    assert beams._load(28, stamped).RetData["TX"] == {}  # a default table: the beam is not there
    assert "1" in beams._load(28, "Patch2x2").RetData["TX"]  # only under the old name


def test_per_polarisation_stream_is_checked_against_the_constructors_frequency(files_dir):
    sample = (ROOT / "examples" / "files" / "SN-DEMO-01_28GHz.csv").read_text(encoding="utf-8")
    for built, asked, ok in [(28, 29, True), (29, 28, False)]:
        cali = QelTableManager.CalibrationTableManager("SN-DEMO-01", built, lambda: (4, 1, 4),
                                                       support_polar=True)
        ret = cali.parse(asked, io.StringIO(sample))
        assert (ret.RetCode is RetCode.OK) is ok and (ok or ret.RetMsg == "Wrong Freq")


# Kit renames: a rewrite that fails after the move, a new name, an official kit.

def error_lines(caplog):
    """(message, has a traceback) of each error the kit manager logged."""
    return [(record.getMessage(), record.exc_info is not None) for record in caplog.records
            if record.name == "LumoTbl" and record.levelno >= logging.ERROR]


@pytest.mark.parametrize("way", ["reading", "edit"])
def test_a_rename_whose_rewrite_fails_keeps_the_move(files_dir, monkeypatch, caplog, way):
    old = "Demo" if way == "reading" else "Demo_" + S0
    write_custom_kit(files_dir, old)
    manager = kits()
    if way == "edit":
        manager.getLumoList()
    real_write = os.write

    def failing_once(fd, data):
        monkeypatch.setattr(os, "write", real_write)
        raise OSError(errno.EIO, os.strerror(errno.EIO))

    monkeypatch.setattr(os, "write", failing_once)
    caplog.set_level(logging.ERROR, logger="LumoTbl")
    if way == "reading":
        ret = manager.getLumoList()
        assert (ret.RetCode, ret.RetMsg) == (RetCode.OK, "")  # only the log tells
    else:
        ret = manager.setLumoInfo(old, newKitName="New", **GOOD_KIT)
        assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    [kit] = manager._LumoTable
    assert re.fullmatch(r"(Demo|New)_\d{16}[+-]\d{4}", kit) and kit.startswith(old[:4]) is (
        way == "reading")
    assert os.listdir(files_dir) == ["LUMO_" + kit + ".csv"]  # moved, the old name row kept
    assert error_lines(caplog) == [("exception", True), ("Rename file failed", False)]


def test_a_new_kit_name_always_gains_a_stamp(files_dir):
    old, new = "Demo_" + S0, "New_" + S1
    write_custom_kit(files_dir, old)
    manager = kits()
    manager.getLumoList()
    ret = manager.setLumoInfo(old, newKitName=new, **GOOD_KIT)
    assert ret.RetCode is RetCode.OK
    assert re.fullmatch(re.escape(new) + r"_\d{16}[+-]\d{4}", ret.RetData)
    assert list(manager._LumoTable) == [ret.RetData]
    assert os.listdir(files_dir) == ["LUMO_" + ret.RetData + ".csv"]


def test_an_official_kit_is_not_renamed(files_dir, caplog):
    write_kit(files_dir, "Patch2x2", "Patch2x2", 0)
    path = files_dir / "LUMO_Patch2x2.csv"
    text = path.read_bytes()
    manager = kits()
    manager.getLumoList()
    record = manager._LumoTable["Patch2x2"]
    ret = manager.setLumoInfo("Patch2x2", newKitName="New", **GOOD_KIT)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO,
                                         "Patch2x2 must be customized Lumo for deletion")
    assert list(manager._LumoTable) == ["Patch2x2"] and manager._LumoTable["Patch2x2"] is record
    assert record["TYPE"] == 0 and os.listdir(files_dir) == [path.name]
    assert path.read_bytes() == text


# The file formats of docs/file-formats.md.

FORMATS = ROOT / "docs" / "file-formats.md"


@pytest.mark.parametrize("rows, outcome", [
    ("", (RetCode.OK, "")),  # no gain range row: never checked
    ("COMDR,TX,dB,1,dB,-10.0,-1.5\n", (RetCode.ERROR_BF_CALI_INCOMPLTE,
                                       "Version of Cali table is too low, please upgrade it.")),
    ("ELEDR,TX,dB,1,dB,7.5\n", (RetCode.ERROR_BF_CALI_INCOMPLTE,
                                "Version of Cali table is too low, please upgrade it.")),
])
def test_calibration_header_is_checked_at_the_first_gain_range_row(files_dir, rows, outcome):
    (files_dir / "SN-DEMO-01_28GHz.csv").write_text(
        "VER,1.0.0\nSN,OTHER\nFCENTER,99\nDR,-12.5,8.0,-10.0,6.5\n" + rows + "END\n",
        encoding="utf-8")
    ret = QelTableManager.CalibrationTableManager("SN-DEMO-01", 28, lambda: (1, 1, 4)).parse(28)
    assert (ret.RetCode, ret.RetMsg) == outcome


def test_the_calibration_excerpt_is_the_sample():
    [(_, excerpt)] = fenced_blocks(FORMATS, "text", "## Calibration CSV")
    head, tail = excerpt.split("...\n")
    sample = (ROOT / "examples" / "files" / "SN-DEMO-01_28GHz.csv").read_text(encoding="utf-8")
    assert sample.startswith(head) and sample.endswith(tail)


@pytest.mark.parametrize("kit", ["", "Patch2x2"])
def test_the_v110_example_is_converted_as_shown(files_dir, kit):
    [(_, old), (_, converted)] = fenced_blocks(FORMATS, "json", "### The v1.1.0 layout")
    path = files_dir / "BeamTable" / ("Beam_Configuration_SN-DEMO-01_28GHz%s.json"
                                      % ("_" + kit if kit else ""))
    path.parent.mkdir()
    path.write_text(old, encoding="utf-8")

    def beam_check(mode, gain, theta, phi, _):
        return RetType(data=(gain, theta, phi))

    beams = QelTableManager.BeamPatternTableManager("SN-DEMO-01", 3, 8, lambda: (1, 1, 4),
                                                    (beam_check, lambda *args: RetType()))
    beams._updateFreq(28, {"TX": [-10.0, 6.5], "RX": [-12.5, 8.0]},
                      [[[-10.0, -1.5]], [[-12.0, -1.0]]], [[7.5], [8.0]])
    if kit:
        beams._updateLumo(kit)
    assert beams._load(28, kit).RetCode is RetCode.OK
    written = path.read_text(encoding="utf-8")
    if not kit:
        assert written + "\n" == converted
        return
    table = json.loads(written)
    assert table["LUMO_NAME"] == kit and table["RX"] == {}
    assert {beam_id: (beam["beam_type"], beam["beam_config"])
            for beam_id, beam in table["TX"].items()} == {
        "1": (0, {"db": 2.5, "theta": 15, "phi": 30}), "2": (0, {"db": 0, "theta": 0, "phi": 0})}


def test_the_kit_file_example_is_what_a_save_writes(files_dir):
    [(_, shown)] = fenced_blocks(FORMATS, "csv", "## Kit CSV")
    sample = (ROOT / "examples" / "files" / "LUMO_Patch2x2.csv").read_bytes()
    assert shown.replace("\n", "\r\n").encode() == sample
    path = files_dir / "LUMO_Patch2x2.csv"
    path.write_bytes(sample)
    manager = kits()
    assert manager.getLumoList().RetData == ["Patch2x2"]
    path.unlink()
    assert manager.saveLumoFile("Patch2x2").RetCode is RetCode.OK
    assert path.read_bytes() == sample


@pytest.mark.parametrize("text, outcome", [
    (None, (RetCode.WARNING, "Delta csv not exist, skip it", 0)),
    ("SN-DEMO-01\n# a comment\n\n", (RetCode.WARNING, "No delta freq info, skip it", 0)),
    ("SN-DEMO-01\n#\n250000,x\n7\n", (RetCode.OK, "", 250000)),
    ("12.5\n", (RetCode.ERROR, "Exception while delta csv parsing", 0)),
])
def test_delta_file(files_dir, text, outcome):
    if text is not None:
        (files_dir / "SN-DEMO-01.csv").write_text(text, encoding="utf-8")
    delta = QelTableManager.UDDeltaFreqTableManager("SN-DEMO-01")
    ret = delta.parse()
    assert (ret.RetCode, ret.RetMsg, delta.getUDDeltaFreq().RetData) == outcome


def test_the_delta_example_is_the_sample():
    [(_, shown)] = fenced_blocks(FORMATS, "text", "## Delta-frequency CSV")
    assert shown == (ROOT / "examples" / "files" / "SN-DEMO-01.csv").read_text(encoding="utf-8")


# The scripts' ORVOCORE_PYTHON: a command on PATH or a full path.

def test_another_python_is_a_command_on_path_or_a_full_path(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "python-elsewhere").symlink_to(sys.executable)
    env = {key: value for key, value in os.environ.items() if key != "VIRTUAL_ENV"}
    for python, ok in [("python-elsewhere", False), (str(elsewhere / "python-elsewhere"), True)]:
        done = subprocess.run(["bash", "-c", 'set -euo pipefail; source "$0"',
                               str(ROOT / "scripts" / "venv.sh")], cwd=tmp_path,
                              env=dict(env, ORVOCORE_PYTHON=python), capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode == 0) is ok, done.stderr
        assert (tmp_path / ".venv").exists() is ok
