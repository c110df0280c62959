"""orvocore quickstart: the four modules end to end, in four titled sections of output.

- Tables: on the sample files in examples/files (or $ORVOCORE_FILES_DIR when set), the delta
  frequency of a converter, the calibration table at 28 GHz with its gain ranges, offsets, COM
  steps and correction records, the antenna kit listed and selected, and the beam table that the
  calibration gain ranges feed (generated in BeamTable/ there on the first run), with one beam
  set and the saved file shown.
- Converter: a UDConverter on a scripted device that prints each command line sent: state,
  available range, LO set with its harmonic warning, LO read back.
- Converter box: a Voxa switched to a 100 MHz external reference, its serial numbers and LO
  configuration.
- Dual beamformer box: a TorvelBrenk's frequencies, beams, TX gain and harmonic check.

Log lines go to stderr through logging's basic configuration.
"""
import os
import pathlib

os.environ.setdefault("ORVOCORE_FILES_DIR", str(pathlib.Path(__file__).parent / "files"))

from orvocore.qeldev import QelTableManager as tables  # noqa: E402


_titles = []


def heading(title):
    """Opens a section of the output; a blank line separates it from the one before."""
    print(("\n" if _titles else "") + "== %s ==" % title)
    _titles.append(title)


heading("Tables")
delta = tables.UDDeltaFreqTableManager("SN-DEMO-01")
ret = delta.parse()
print("delta table parse:", ret)
print("delta frequency (kHz):", delta.getUDDeltaFreq().RetData)

# Calibration table of the same device at 28 GHz, read from its CSV file.
cali = tables.CalibrationTableManager("SN-DEMO-01", 28, tables.fake_rf_layout)
print("calibration frequencies (GHz):", cali.getFrequencyList().RetData)
ret = cali.parse(28)
print("calibration parse:", ret)
print("calibration table version:", cali.queryCaliTableVer().RetData)

# Gain ranges that the owner hands to the beam manager: DR by mode name, COMDR and ELEDR by the
# mode's value and then by IC group.
print("DR (dB):", cali.getDR().RetData)
print("COMDR TX (dB):", cali.getCOMDR().RetData[0])
print("ELEDR TX (dB):", cali.getELEDR().RetData[0])
print("TX offsets of boards 1 and 2:", cali._getBoardsOffset([1, 2]))
steps = cali._searchComStepDR(1, "TX", -5.5, -2.0)
print("COM steps of board 1 covering -5.5..-2 dB:", steps)
print("correction records of board 1:",
      cali._getComData("TX", 1, 1, [1, 2], [[2.5, 2.5]], [[0, 90]], [steps]))


def list_kits():
    """Antenna kits of the sample files directory: list them, select one and read its record."""
    kits = tables.LumoTableManager(devtype=3, total_ch=4, support_dev=[3])
    print("antenna kits:", kits.getLumoList().RetData)
    kits._selectLumo("Patch2x2")
    print("selected kit:", kits.getLumoInfo().RetData)


list_kits()


# --- Beam-pattern table of the same device --------------------------------------------------
from orvocore.QelPublic import BeamType, RetCode, RFMode  # noqa: E402
from orvocore.QelUtils import RetType  # noqa: E402


def beam_table_example(cali):
    """The owner's part: hands the calibration gain ranges to a beam manager, loads the 28 GHz
    beam table (generated on the first run), sets TX beam 1 to a steered beam through a small
    beam check and shows the file that was saved."""
    def beam_check(mode, gain, theta, phi, _):
        low, high = cali.getDR().RetData[mode.name]
        if not (low <= gain <= high and 0 <= theta <= 60):
            return RetType(RetCode.ERROR_BF_BEAM, "beam outside the gain range or steering field")
        return RetType(data=(gain, theta, phi % 360))

    def ic_gain_check(mode, group, gains, common):
        return RetType()

    beams = tables.BeamPatternTableManager("SN-DEMO-01", 9, 64, tables.fake_rf_layout,
                                           (beam_check, ic_gain_check))
    beams._updateFreq(28, cali.getDR().RetData, cali.getCOMDR().RetData, cali.getELEDR().RetData)
    print("beam table load:", beams._load(28))
    ret = beams.setBeamPattern(RFMode.TX, 1, BeamType.BEAM, {"db": 3.5, "theta": 0, "phi": 0},
                               description="boresight")
    print("set TX beam 1 to 3.5 dB at theta 0, phi 0:", ret)
    print("beam 1 of RX (not stored, a default):",
          beams.getBeamPattern(RFMode.RX, 1).RetData["channel_config"]["board_1"])
    path = pathlib.Path(os.environ["ORVOCORE_FILES_DIR"], "BeamTable",
                        "Beam_Configuration_SN-DEMO-01_28GHz.json")
    print(path.name + ":")
    print(path.read_text(encoding="utf-8"))


beam_table_example(cali)

# --- Converter driver on a scripted device -------------------------------------------------
import logging  # noqa: E402

from orvocore.QelPublic import DevInterface  # noqa: E402
from orvocore.qeldev.DevConverter import UDConverter  # noqa: E402
from orvocore.qeldev.device import QelDevType  # noqa: E402

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")


class ScriptedConverter:
    """Stands in for the converter's transport: prints each line and answers from a table."""

    answers = {
        "GET_FW_VER": "1.4.0",
        "GET_HW_VER": "UDC-HW-2",
        "GET_LO_CAPABILITY": "6000000000,30000000000",
        "GET_LO_RANGE": "18000000000,26000000000",
        "GET_ALL_STATUS": "0,0,0",
        "SET_LO_FREQ": "0",
        "GET_LO_FREQ": "24000000000",
    }

    def exchange(self, line, kind):
        print("  ->", line)
        return self.answers[line.split(" ", 1)[0]]


heading("Converter")
conv = UDConverter(ScriptedConverter(), "UDC-DEMO-01", QelDevType.DEV_PELL.value,
                   DevInterface.ETHERNET)
conv._initDevStruct()
print("converter state:", {k: v.name for k, v in conv.getUDState().RetData.items()})
print("available range (kHz):", conv._ud_range_dict)
ret = conv.setUDFreq(24000000, freq_rf=27000000, freq_if=3000000)
print("set LO 24 GHz:", ret, "| harmonic:", ret.RetData)
print("LO read back (kHz):", conv.getUDFreq().RetData)


# --- Converter box on a scripted device ----------------------------------------------------
def converter_box_demo():
    """A converter box: reference switched to a 100 MHz external input, waiting up to 2 s for
    the box to confirm it, then its serial numbers and LO configuration."""
    from orvocore.QelPublic import UD_REF, UD_SN_TYPE
    from orvocore.qeldev.DevVoxa import Voxa

    class ScriptedBox(ScriptedConverter):
        answers = dict(ScriptedConverter.answers, **{
            "SET_REF_CONFIG": "0", "GET_VOXA_SN": "VX-DEMO-7", "GET_MODULE_SN": "UDC-DEMO-01",
            "GET_LO_CONFIG": "0"})
        ref_status = "0"

        def exchange(self, line, kind):
            if line.startswith("SET_REF_CONFIG"):
                # The box locks to the external input once asked to take it (index 3 or 4).
                self.ref_status = "1" if int(line.split()[1]) >= 3 else "0"
            if line == "GET_REF_STATUS":
                print("  ->", line)
                return self.ref_status
            return super().exchange(line, kind)

    box = Voxa(ScriptedBox(), "VX-DEMO-7", QelDevType.DEV_VOXA.value, DevInterface.ETHERNET)
    print("box external reference inputs (kHz):",
          box.getRefFrequencyList(UD_REF.EXTERNAL).RetData)
    print("switch to external 100 MHz:",
          box.setRefSource(UD_REF.EXTERNAL, ext_ref_freq=100000, timeout=2))
    print("serial numbers:", box.querySN(UD_SN_TYPE.ALL).RetData)
    print("LO configuration:", box.getLOConfig().RetData["lo"].name)


heading("Converter box")
converter_box_demo()


def dual_box_demo():
    """The dual beamformer box on a scripted transport: frequencies, beams, a gain, harmonics."""
    from orvocore.qeldev.DevTorvelBrenk import TorvelBrenk

    class ScriptedDualBox:
        answers = {"GET_LO_FREQ": "21000000", "GET_LO_STATUS": "1", "TDD?": "1"}

        def exchange(self, line, kind):
            print("  ->", line)
            return self.answers.get(line.split(" ", 1)[0], "OK")

    box = TorvelBrenk(ScriptedDualBox(), "TB-DEMO-01", QelDevType.DEV_TORVEL_BRENK.value,
                      DevInterface.ETHERNET)
    print("set LO 21 GHz:", box.setLoFreq(lo_freq=21000000))
    print("set RF 28 GHz:", box.setRfFreq(rf_freq=28000000))
    print("LO read back (kHz):", box.getLoFreq().RetData, "| lock:", box.getLoStatus().RetData)
    print("set RF 30 GHz (out of range):", box.setRfFreq(30000000))
    print("beam theta 30, phi -90:", box.setBeam(30, -90, gain=10))
    print("beam azimuth 20, elevation 10:", box.setAzElBeam(20, 10, gain=10))
    print("TX gain 15 dB:", box.setTxUdGain(gain_db=15))
    ret = box.checkHarmonic(22000000, 6000000, 2000000)
    print("harmonic check LO 22 GHz, IF 6 GHz:", ret.RetData, "|", ret.RetMsg)


heading("Dual beamformer box")
dual_box_demo()
