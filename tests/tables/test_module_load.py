import json
import subprocess
import sys

import pytest

from orvocore import QelPublic, QelUtils
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

MODULE = "orvocore.qeldev.QelTableManager"
BOUND = {"_Utils": QelUtils._Utils, "RetType": QelUtils.RetType, "RFMode": QelPublic.RFMode,
         "BeamType": QelPublic.BeamType, "RetCode": QelPublic.RetCode,
         "NembRFMode": QelPublic.NembRFMode, "POL": QelPublic.POLARIZATION}
CLASSES = ["CalibrationTableManager", "UDDeltaFreqTableManager", "QelTableDBError",
           "_QelTableDB", "LumoTableManager"]


def test_definitions_in_load_order():
    names = [n for n in vars(T) if not n.startswith("__")]
    assert names[:len(BOUND)] == list(BOUND)
    for name, value in BOUND.items():
        assert getattr(T, name) is value
    assert names[len(BOUND):] == ["BTModeFilter", "BTSetOption", "BTField", "BTBeamField",
                                  "BeamPatternTableManager", "quillet_cali",
                                  "CalibrationTableManager", "LumoField", "LumoTableManager",
                                  "UDDeltaFreqTableManager", "QelTableDBError", "_QelTableDB",
                                  "fake_rf_layout", "fake_check", "fake_ic_check"]


@pytest.mark.parametrize("name", CLASSES)
def test_classes_report_the_module_and_hold_only_methods(name):
    cls = getattr(T, name)
    assert cls.__module__ == MODULE
    # Per-object attributes may be reached through properties; no value lives on the class.
    data = [n for n, v in vars(cls).items()
            if not n.startswith("__") and not callable(v) and not isinstance(v, property)]
    assert data == []


def test_class_documentation():
    assert T._QelTableDB.__doc__ == (
        "Responsible to dynamic loading DBQueryer then package query info to payload")
    assert T.QelTableDBError.__doc__ is None
    assert T.CalibrationTableManager.__doc__ is None
    assert T.LumoTableManager.__doc__ is None
    doc = T.UDDeltaFreqTableManager.__doc__
    for part in ("delta frequency between LO and IF", "EVM performance", "dual-channel"):
        assert part in doc


@pytest.mark.parametrize("cls, declared", [
    (T._QelTableDB, ["__init__", "_QelTableDB__returnDB", "getTableList", "setLumoName",
                     "setFreq", "cleanQueryCache", "query"]),
    (T.CalibrationTableManager, [
        "__init__", "_searchCaliFile", "_CalibrationTableManager__updateDict",
        "_CalibrationTableManager__basicCheck", "parse", "parseRawJson",
        "checkCaliTableLocation", "getFrequencyList", "queryCaliTableVer", "_getBoardsOffset",
        "getDR", "_CalibrationTableManager__getXXXDR", "getCOMDR", "getELEDR", "_getBoardCOMDR",
        "_getBoardELEDR", "_getTC", "_CalibrationTableManager__appendComDictToList",
        "_searchComStepDR", "_getComData"]),
    (T.UDDeltaFreqTableManager, ["__init__", "parse", "getUDDeltaFreq"]),
    (T.LumoTableManager, [
        "__init__", "_selectLumo", "getLumoInfo", "saveLumoFile", "deleteLumoInfo",
        "_LumoTableManager__renameLumo", "_LumoTableManager__writeCSVRow", "computeLumoFullName",
        "_LumoTableManager__checkLumoTimeFormat", "parse", "getLumoList", "_getLumoTablePath",
        "setLumoInfo", "_LumoTableManager__checkLumoField"]),
])
def test_operations_in_declaration_order(cls, declared):
    assert [n for n in vars(cls) if n in declared] == declared


def test_placeholder_callbacks():
    assert T.fake_rf_layout() == (4, 1, 4)
    assert T.fake_rf_layout() == (4, 1, 4)
    assert all(type(n) is int for n in T.fake_rf_layout())
    assert type(T.fake_rf_layout()) is tuple

    ret = T.fake_check("TX", 2.0, 3, 4)
    assert ret.RetCode is RetCode.OK
    assert (ret.RetMsg, ret.RetData) == ("", (2.0, 3, 4))
    assert T.fake_check(d=4, c=3, b=2.0, a=None).RetData == (2.0, 3, 4)
    gains = [1, 2]
    ret = T.fake_ic_check("TX", 0, gains)
    assert ret.RetCode is RetCode.OK and ret.RetData is gains
    assert T.fake_ic_check(a="RX", b=1, c=gains).RetData is gains


@pytest.mark.parametrize("call", [
    lambda: T.fake_check("TX", 2.0, 3, 4, None),  # the beam manager's five arguments
    lambda: T.fake_ic_check("TX", 0, 1, [1]),     # the IC gain check's four
    lambda: T.fake_check("TX", 2.0, 3),
    lambda: T.fake_rf_layout(1),
])
def test_placeholders_take_exactly_their_arguments(call):
    with pytest.raises(TypeError):
        call()


LOAD_PROBE = r"""
import json, logging, sys, threading
import orvocore.QelUtils, orvocore.QelPublic, orvocore.qeldev
sys.modules["orvocore.db.QelDBQueryer"] = None   # no database client at all
loggers = set(logging.Logger.manager.loggerDict)
threads = threading.active_count()
events = []
sys.addaudithook(lambda event, args: events.append([event, str(args[0])])
                 if event in ("open", "os.listdir", "os.scandir", "os.mkdir", "glob.glob")
                 else None)
import orvocore.qeldev.QelTableManager as T
print(json.dumps({
    "events": [e for e in events if not e[1].endswith((".so", "/orvocore/qeldev"))],
    "new_loggers": sorted(set(logging.Logger.manager.loggerDict) - loggers),
    "threads": threading.active_count() - threads,
    "client_loaded": sys.modules["orvocore.db.QelDBQueryer"] is not None,
}))
"""


def test_loading_opens_nothing_creates_no_logger_and_loads_no_client(files_dir, tmp_path):
    result = subprocess.run([sys.executable, "-c", LOAD_PROBE], capture_output=True, text=True,
                            cwd=str(tmp_path), check=True)
    seen = json.loads(result.stdout)
    assert seen == {"events": [], "new_loggers": [], "threads": 0, "client_loaded": False}
    assert list(files_dir.iterdir()) == []


def test_loading_fails_without_a_host_name():
    probe = ("import sys, orvocore.QelPublic as P\n"
             "del P.NembRFMode\n"
             "try:\n"
             "    import orvocore.qeldev.QelTableManager\n"
             "except ImportError:\n"
             "    print('ImportError', 'orvocore.qeldev.QelTableManager' in sys.modules)\n")
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                            check=True)
    assert result.stdout.split() == ["ImportError", "False"]
