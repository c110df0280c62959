import importlib
import sys

import pytest

from orvocore.qeldev import QelTableManager as T


def test_definitions_in_load_order():
    names = [n for n in vars(T) if not n.startswith("__")]
    defined = [n for n in names if n not in {"_Utils", "RetType", "RFMode", "BeamType", "RetCode",
                                             "NembRFMode", "POL"}]
    assert defined == ["BTModeFilter", "BTSetOption", "BTField", "BTBeamField", "quillet_cali",
                       "CalibrationTableManager", "LumoField", "UDDeltaFreqTableManager",
                       "QelTableDBError", "_QelTableDB", "fake_rf_layout", "fake_check",
                       "fake_ic_check"]
    from orvocore import QelPublic
    assert T.POL is QelPublic.POLARIZATION
