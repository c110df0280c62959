"""Module bindings, enumerations, the class, its constructor, command table and declarations."""
import enum
import subprocess
import sys
import inspect
import typing

import pytest

from orvocore import QelPublic, QelUtils
from orvocore.QelPublic import DevInterface
from orvocore.QelUtils import _RspType
from orvocore.qeldev import DevTorvelBrenk as D
from orvocore.qeldev import device

BOX_COMMANDS = [
    ("_setLoFreq", "SET_LO_FREQ"), ("_getLoFreq", "GET_LO_FREQ"),
    ("_getLoStatus", "GET_LO_STATUS"), ("_setRfFreq", "SET_RF_FREQ"),
    ("_getRfFreq", "GET_RF_FREQ"), ("_setRefSource", "SET_REF_CONFIG"),
    ("_getRefSource", "GET_REF_CONFIG"), ("_setBeam", "SETBEAM"), ("_setTRx", "TDD"),
    ("_getTRx", "TDD?"), ("_setRxUdAtt", "RX_USER_ATT"), ("_setTxUdAtt", "TX_USER_ATT"),
]


def test_module_binds_outside_names_then_defines_in_order():
    names = [n for n in vars(D) if not n.startswith("__")]
    assert names == ["Device", "RetCode", "RspType", "RetType", "_MAX_GAIN_DB", "_LO_STATUS",
                     "_REF_SOURCE", "_TRX_STATE", "TorvelBrenk"]
    assert D.Device is device.Device and D.RetCode is QelPublic.RetCode
    assert D.RspType is QelUtils._RspType and D.RetType is QelUtils.RetType
    assert type(D._MAX_GAIN_DB) is int and D._MAX_GAIN_DB == 80
    assert D.__doc__ and "\n" not in D.__doc__.strip()


@pytest.mark.parametrize("cls, doc, members", [
    (D._LO_STATUS, "LO status enumeration.", [("LO_UNLOCKED", 0), ("LO_LOCKED", 1)]),
    (D._REF_SOURCE, "Reference source enumeration.",
     [("INTERNAL", 0), ("EXTERNAL_10M", 1), ("EXTERNAL_100M", 2)]),
    (D._TRX_STATE, "TRx state enumeration.", [("STANDBY", 0), ("TX", 1), ("RX", 2), ("SLEEP", 3)]),
])
def test_enumerations_are_int_enums(cls, doc, members):
    assert issubclass(cls, enum.IntEnum) and cls.__doc__ == doc
    assert cls.__module__ == "orvocore.qeldev.DevTorvelBrenk"
    assert [(m.name, m.value) for m in cls] == members
    assert all(m == value for m, (_, value) in zip(cls, members))
    with pytest.raises(ValueError):
        cls(len(members))


def test_class_derives_from_device_with_operations_in_order():
    cls = D.TorvelBrenk
    assert cls.__bases__ == (device.Device,) and cls.__doc__ == "TorvelBrenk class"
    ops = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
    assert ops == ["__init__", "_initDevCmd", "setLoFreq", "getLoFreq", "getLoStatus", "setRfFreq",
                   "getRfFreq", "setRefSource", "getRefSource", "setAzElBeam", "setBeam", "setTRx",
                   "getTRx", "setRxUdGain", "setTxUdGain", "checkHarmonic"]
    assert cls._initDevCmd.__doc__ == "Device specific command initialization."


SIGNATURES = {
    "setLoFreq": "(self, lo_freq: 'int' = 21000000)",
    "setRfFreq": "(self, rf_freq: 'int' = 28000000)",
    "setRefSource": "(self, source: 'int' = 0)",
    "setAzElBeam": "(self, azimuth: 'float', elevation: 'float', gain: 'int' = 0) -> 'RetType'",
    "setBeam": "(self, theta: 'int', phi: 'int', gain: 'int' = 0)",
    "setTRx": "(self, trx: 'int')",
    "setRxUdGain": "(self, gain_db: 'int')",
    "setTxUdGain": "(self, gain_db: 'int')",
    "checkHarmonic": "(self, lo_freq: 'int', if_freq: 'int', bandwidth: 'int')",
    "getLoFreq": "(self)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_operations_publish_their_declarations(box, name, signature):
    method = getattr(D.TorvelBrenk, name)
    assert str(inspect.signature(method)) == signature
    declared = {p.name: p.annotation for p in inspect.signature(method).parameters.values()
                if p.name != "self"}
    assert method.__annotations__ == dict(declared, **({"return": "RetType"}
                                                       if name == "setAzElBeam" else {}))
    # Bound to an object the declarations are the same, self dropped.
    assert getattr(box, name).__annotations__ == method.__annotations__
    assert "self" not in inspect.signature(getattr(box, name)).parameters


def test_declared_texts_resolve_to_the_host_types():
    hints = typing.get_type_hints(D.TorvelBrenk.setAzElBeam)
    assert hints == {"azimuth": float, "elevation": float, "gain": int,
                     "return": QelUtils.RetType}
    default = inspect.signature(D.TorvelBrenk.setRefSource).parameters["source"].default
    assert type(default) is int and default == D._REF_SOURCE.INTERNAL


@pytest.mark.parametrize("name, summary, code, keyword", [
    ("setLoFreq", "Set the lofrequency in kHz.", "ERROR_UD_FREQ", "lo_freq="),
    ("setRfFreq", "Set the RF frequency.", "ERROR_UD_FREQ", "rf_freq="),
    ("setRefSource", "Set the reference source.", "ERROR_INVALID_PARAMETER", "source="),
    ("setTRx", "Set the TRx.", "ERROR_INVALID_PARAMETER", "trx="),
    ("setTxUdGain", "Set the TX gain in dB.", "ERROR_INVALID_PARAMETER", "gain_db="),
    ("setRxUdGain", "Set the RX gain in dB.", "ERROR_INVALID_PARAMETER", "gain_db="),
])
def test_settings_document_summary_codes_and_example(name, summary, code, keyword):
    doc = getattr(D.TorvelBrenk, name).__doc__
    assert doc.splitlines()[0] == summary
    assert "RetCode.OK" in doc and "RetCode." + code in doc
    assert name + '(sn="' in doc and keyword in doc


def test_value_lists_name_the_members():
    assert "0 INTERNAL, 1 EXTERNAL_10M, 2 EXTERNAL_100M" in D.TorvelBrenk.setRefSource.__doc__
    assert "0 STANDBY, 1 TX, 2 RX, 3 SLEEP" in D.TorvelBrenk.setTRx.__doc__


def test_construction_logs_then_sets_the_limits(make_box, transport, log):
    box = make_box()
    assert log() == [("Device", "DEBUG", "DevTorvelBrenk init")]
    assert transport.sent == []
    assert box._dfu_support is True
    limits = {name: getattr(box, name) for name in (
        "_rf_freq_max", "_rf_freq_min", "_if_freq_max", "_if_freq_min", "_lo_freq_max",
        "_lo_freq_min", "_az_max", "_el_max")}
    assert limits == {"_rf_freq_max": 29000000, "_rf_freq_min": 26000000,
                      "_if_freq_max": 8000000, "_if_freq_min": 5000000,
                      "_lo_freq_max": 24000000, "_lo_freq_min": 18000000,
                      "_az_max": 60, "_el_max": 30}
    assert all(type(v) is int for v in limits.values())
    assert (box.sn, box._dev_interface) == ("TB-0001", DevInterface.ETHERNET)


def test_lo_limits_come_from_the_rf_and_if_attributes_as_written(make_box):
    written = []

    class Watched(D.TorvelBrenk):
        def __setattr__(self, name, value):
            written.append(name)
            if name == "_if_freq_min":
                value = 6000000
            super().__setattr__(name, value)

    box = make_box(Watched)
    assert box._lo_freq_max == 23000000 and box._lo_freq_min == 18000000
    assert written[-9:] == ["_dfu_support", "_rf_freq_max", "_rf_freq_min", "_if_freq_max",
                            "_if_freq_min", "_lo_freq_max", "_lo_freq_min", "_az_max", "_el_max"]


def test_constructor_refuses_keywords_and_passes_base_errors(transport, monkeypatch, log):
    calls = []
    real_init = device.Device.__init__

    def spy(self, *args):
        calls.append(args)
        real_init(self, *args)

    monkeypatch.setattr(device.Device, "__init__", spy)
    with pytest.raises(TypeError):
        D.TorvelBrenk(transport, "SN", 3, interface=DevInterface.USB)
    with pytest.raises(TypeError):
        D.TorvelBrenk(transport, "SN")  # the base wants four
    assert calls == [(transport, "SN")]
    assert log() == []


def test_command_table_extends_the_base_table(box):
    table = box._cmd_list
    assert list(table)[:2] == ["_queryFWVer", "_queryHWVer"]
    assert [(name, entry) for name, entry in list(table.items())[2:]] == [
        (name, (keyword, _RspType.RSP_STRING)) for name, keyword in BOX_COMMANDS]
    assert all(entry[1] is _RspType.RSP_STRING for entry in table.values())


def test_a_base_entry_of_the_same_name_is_replaced(make_box, monkeypatch):
    real = device.Device._initDevCmd

    def base_table(self):
        real(self)
        self._cmd_list["_getLoFreq"] = ("OLD_GET_LO", _RspType.RSP_INT)

    monkeypatch.setattr(device.Device, "_initDevCmd", base_table)
    box = make_box()
    assert box._cmd_list["_getLoFreq"] == ("GET_LO_FREQ", _RspType.RSP_STRING)
    assert len(box._cmd_list) == 2 + len(BOX_COMMANDS)


def test_init_dev_cmd_runs_the_base_first(box, monkeypatch):
    order = []

    def base_table(self):
        order.append("base")
        self._cmd_list = {}

    monkeypatch.setattr(device.Device, "_initDevCmd", base_table)
    box._initDevCmd()
    assert order == ["base"] and [n for n, _ in BOX_COMMANDS] == list(box._cmd_list)


@pytest.mark.parametrize("module, name", [("orvocore.QelUtils", "RetType"),
                                          ("orvocore.QelPublic", "RetCode"),
                                          ("orvocore.qeldev.device", "Device")])
def test_loading_fails_when_an_outside_name_is_missing(module, name):
    # A fresh process: a loaded extension module is not initialised twice.
    code = ("import importlib, sys\n"
            "import orvocore.qeldev.device\n"
            "delattr(importlib.import_module(%r), %r)\n"
            "try:\n"
            "    import orvocore.qeldev.DevTorvelBrenk\n"
            "except ImportError as e:\n"
            "    sys.exit(7 if isinstance(e.__cause__, AttributeError) else 1)\n" % (module, name))
    assert subprocess.run([sys.executable, "-c", code]).returncode == 7
