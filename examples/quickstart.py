"""orvocore quickstart: the table module on the sample files directory in examples/files."""
import os
import pathlib

os.environ.setdefault("ORVOCORE_FILES_DIR", str(pathlib.Path(__file__).parent / "files"))

from orvocore.qeldev import QelTableManager as tables  # noqa: E402

delta = tables.UDDeltaFreqTableManager("SN-DEMO-01")
ret = delta.parse()
print("delta table parse:", ret)
print("delta frequency (kHz):", delta.getUDDeltaFreq().RetData)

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


conv = UDConverter(ScriptedConverter(), "UDC-DEMO-01", QelDevType.DEV_PELL.value,
                   DevInterface.ETHERNET)
conv._initDevStruct()
print("converter state:", {k: v.name for k, v in conv.getUDState().RetData.items()})
print("available range (kHz):", conv._ud_range_dict)
ret = conv.setUDFreq(24000000, freq_rf=27000000, freq_if=3000000)
print("set LO 24 GHz:", ret, "| harmonic:", ret.RetData)
print("LO read back (kHz):", conv.getUDFreq().RetData)
