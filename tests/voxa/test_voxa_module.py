"""The box module's bindings, the class, its constructor and its command table."""
import inspect
import subprocess
import sys
import typing

import pytest

from orvocore import QelPublic, QelUtils
from orvocore.QelPublic import DevInterface, RetCode, UD_REF
from orvocore.QelUtils import VER, _RspType
from orvocore.qeldev import DevConverter, DevVoxa as V
from orvocore.qeldev import device
from orvocore.qeldev.device import QelDevType

BOX_COMMANDS = [
    ("_qSN", ("GET_VOXA_SN", _RspType.RSP_STRING)),
    ("_qModSN", ("GET_MODULE_SN", _RspType.RSP_STRING)),
    ("_getLOConfig", ("GET_LO_CONFIG", _RspType.RSP_STRING)),
    ("_setLOConfig", ("SET_LO_CONFIG", _RspType.RSP_STRING)),
]


def test_module_binds_outside_names_then_the_converter_class():
    names = [n for n in vars(V) if not n.startswith("__")]
    assert names == ["Union", "RetType", "RspType", "RetCode", "UD_SN_TYPE", "UD_LO_CONFIG",
                     "UDConverter", "Voxa"]
    assert V.RspType is QelUtils._RspType and V.RetType is QelUtils.RetType
    assert V.UD_SN_TYPE is QelPublic.UD_SN_TYPE and V.UD_LO_CONFIG is QelPublic.UD_LO_CONFIG
    assert V.UDConverter is DevConverter.UDConverter
    assert V.__doc__ and "\n" not in V.__doc__.strip()


def test_loading_the_box_module_loads_the_converter_module_first():
    code = ("import sys; import orvocore.qeldev.DevVoxa as V; "
            "C = sys.modules['orvocore.qeldev.DevConverter']; "
            "print(V.Voxa.__bases__ == (C.UDConverter,))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_class_derives_from_the_converter_with_operations_in_order():
    assert V.Voxa.__bases__ == (DevConverter.UDConverter,)
    assert V.Voxa.__module__ == "orvocore.qeldev.DevVoxa"
    assert [n for n in vars(V.Voxa) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "_initDevCmd", "querySN", "getLOConfig", "setLOConfig"]


@pytest.mark.parametrize("name, signature, hints", [
    ("querySN", "(self, sn_type: 'Union[UD_SN_TYPE, int]' = <UD_SN_TYPE.VOXA: 1>)",
     {"sn_type": typing.Union[QelPublic.UD_SN_TYPE, int]}),
    ("getLOConfig", "(self, returnIntValue: 'bool' = False)", {"returnIntValue": bool}),
    ("setLOConfig", "(self, config: 'Union[UD_LO_CONFIG, int]')",
     {"config": typing.Union[QelPublic.UD_LO_CONFIG, int]}),
])
def test_operations_publish_their_annotations(make_box, name, signature, hints):
    method = getattr(V.Voxa, name)
    assert str(inspect.signature(method)) == signature
    assert typing.get_type_hints(method) == hints
    assert str(inspect.signature(getattr(make_box(), name))) == signature.replace("self, ", "")


@pytest.mark.parametrize("name", ["setUDFreq", "getHarmonic", "getUDState"])
def test_inherited_operations_keep_their_annotations(make_box, name):
    converter_method = getattr(DevConverter.UDConverter, name)
    method = getattr(V.Voxa, name)
    assert str(inspect.signature(method)) == str(inspect.signature(converter_method))
    assert method.__annotations__ and typing.get_type_hints(method) == \
        typing.get_type_hints(converter_method)
    assert str(inspect.signature(getattr(make_box(), name))) == \
        str(inspect.signature(converter_method)).replace("self, ", "")


def test_constructor_logs_both_lines_then_builds_the_structures(transport, log):
    box = V.Voxa(transport, "SN-BOX-01", QelDevType.DEV_VOXA.value, DevInterface.ETHERNET)
    assert transport.sent == ["GET_FW_VER", "GET_HW_VER", "GET_LO_CAPABILITY", "GET_LO_RANGE",
                              "GET_ALL_STATUS"]
    assert [(level, m.split(":")[0]) for _, level, m in log()][:4] == [
        ("DEBUG", "DevConverter init"), ("DEBUG", "DevVoxa init"), ("INFO", "DEV_VOXA"),
        ("DEBUG", "UDC freq capability range")]
    assert ("Device", "DEBUG", "DevConverter init done") in log()
    assert box._dfu_support is True and box._fw_ver == VER("2.0.1")
    assert box._ref_external == {"supported_freq": [10000, 100000], "freq": 10000}
    assert box._ref["EXTERNAL"] is box._ref_external
    assert box._ref_internal["supported_freq"] == [10000, 100000]


def test_constructor_refuses_keywords_before_anything_runs(transport, monkeypatch, log):
    calls = []
    monkeypatch.setattr(device.Device, "__init__", lambda self, *a: calls.append(a))
    with pytest.raises(TypeError):
        V.Voxa(transport, "SN", 2, interface=DevInterface.USB)
    assert calls == [] and transport.sent == [] and log() == []


@pytest.mark.parametrize("keyword, answer, error", [
    ("GET_HW_VER", RuntimeError("link down"), RuntimeError),
    ("GET_ALL_STATUS", "0,x,0", ValueError),
])
def test_construction_failure_reaches_the_creator(transport, keyword, answer, error):
    transport.answers[keyword] = answer
    with pytest.raises(error):
        V.Voxa(transport, "SN", QelDevType.DEV_VOXA.value, DevInterface.ETHERNET)


def test_command_table_adds_the_box_entries_after_the_converters(box):
    entries = list(box._cmd_list.items())
    assert entries[:2] == [("_queryFWVer", ("GET_FW_VER", _RspType.RSP_STRING)),
                           ("_queryHWVer", ("GET_HW_VER", _RspType.RSP_STRING))]
    assert entries[-4:] == BOX_COMMANDS
    assert len(entries) == 2 + 11 + 4


def test_command_table_extends_what_the_base_made(transport, monkeypatch):
    # A host base whose table already holds an entry of the same name: it is replaced in place.
    real = device.Device._initDevCmd

    def base_table(self):
        real(self)
        self._cmd_list["_qSN"] = ("OLD_SN", _RspType.RSP_INT)

    monkeypatch.setattr(device.Device, "_initDevCmd", base_table)
    box = V.Voxa(transport, "SN", QelDevType.DEV_VOXA.value, DevInterface.ETHERNET)
    assert list(box._cmd_list)[2] == "_qSN"
    assert box._cmd_list["_qSN"] == ("GET_VOXA_SN", _RspType.RSP_STRING)


def test_box_takes_a_100mhz_external_reference(box, transport):
    assert box.getRefFrequencyList(UD_REF.EXTERNAL).RetData == [10000, 100000]
    assert box._UDConverter__checkSupportedRef("EXTERNAL", 100000).RetData == 2
    ret = box.setRefSource(UD_REF.EXTERNAL, 100000)
    assert ret.RetCode is RetCode.OK and transport.sent == ["SET_REF_CONFIG 4"]
    assert box._ref_external["freq"] == 100000
    transport.answers["GET_REF_CONFIG"] = "4"
    assert box.getRefConfig().RetData == {"source": UD_REF.EXTERNAL, "freq": 100000}


def test_every_box_gets_its_own_external_list(make_box):
    first, second = make_box(), make_box()
    assert first._ref_external["supported_freq"] is not second._ref_external["supported_freq"]
    assert second._ref_external["supported_freq"] == [10000, 100000]


def test_structures_are_built_after_the_flag_and_before_the_append(transport, monkeypatch):
    seen = []
    real = DevConverter.UDConverter._initDevStruct

    def spy(self):
        seen.append(("flag", self._dfu_support))
        real(self)
        seen.append(("external", list(self._ref_external["supported_freq"])))

    monkeypatch.setattr(DevConverter.UDConverter, "_initDevStruct", spy)
    box = V.Voxa(transport, "SN", QelDevType.DEV_VOXA.value, DevInterface.ETHERNET)
    assert seen == [("flag", True), ("external", [10000])]
    assert box._ref_external["supported_freq"] == [10000, 100000]
