"""orvocore quickstart: the table module on the sample files directory in examples/files."""
import os
import pathlib

os.environ.setdefault("ORVOCORE_FILES_DIR", str(pathlib.Path(__file__).parent / "files"))

from orvocore.qeldev import QelTableManager as tables  # noqa: E402

delta = tables.UDDeltaFreqTableManager("SN-DEMO-01")
ret = delta.parse()
print("delta table parse:", ret)
print("delta frequency (kHz):", delta.getUDDeltaFreq().RetData)
