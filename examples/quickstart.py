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
