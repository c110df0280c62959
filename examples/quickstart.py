"""orvocore quickstart: the table module on the sample files directory in examples/files."""
import os
import pathlib

os.environ.setdefault("ORVOCORE_FILES_DIR", str(pathlib.Path(__file__).parent / "files"))

from orvocore.qeldev import QelTableManager as tables  # noqa: E402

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
