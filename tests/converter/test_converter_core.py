"""Module bindings, the class, its constructor, command table and device structures."""
import enum
import inspect
import typing

import pytest

from orvocore import QelPublic, QelUtils
from orvocore.QelPublic import DevInterface, PellState, RetCode, UD_REF
from orvocore.QelUtils import VER, _RspType
from orvocore.qeldev import DevConverter as D
from orvocore.qeldev import device
from orvocore.qeldev.device import QelDevType

CONVERTER_COMMANDS = [
    ("_queryDevType", "GET_DEVICE_TYPE", _RspType.RSP_INT),
    ("_getLOCapability", "GET_LO_CAPABILITY", _RspType.RSP_STRING),
    ("_getLORange", "GET_LO_RANGE", _RspType.RSP_STRING),
    ("_setLOFreq", "SET_LO_FREQ", _RspType.RSP_STRING),
    ("_setLOFreqNS", "SET_LO_FREQ_NOSAVE", _RspType.RSP_STRING),
    ("_queryFreq", "GET_LO_FREQ", _RspType.RSP_STRING),
    ("_getAllStatus", "GET_ALL_STATUS", _RspType.RSP_STRING),
    ("_getSysStatus", "GET_SYS_STATUS", _RspType.RSP_STRING),
    ("_getLOStatus", "GET_LO_STATUS", _RspType.RSP_STRING),
    ("_getRefStatus", "GET_REF_STATUS", _RspType.RSP_STRING),
    ("_getRefConfig", "GET_REF_CONFIG", _RspType.RSP_STRING),
]


def test_module_binds_outside_names_then_defines_in_order():
    names = [n for n in vars(D) if not n.startswith("__")]
    assert names == ["Decimal", "Enum", "auto", "sleep", "Union", "RetType", "VER", "RspType",
                     "DevInterface", "RetCode", "UDFreq", "PellState", "PELL_SYS", "UD_PLO",
                     "UD_REF", "Device", "QelDevType", "_SideBand", "_Ref_Type", "UDConverter"]
    assert D.RspType is QelUtils._RspType and D.VER is QelUtils.VER
    assert D.UD_REF is QelPublic.UD_REF and D.Device is device.Device


def test_module_enumerations_are_plain_enums():
    assert [(m.name, m.value) for m in D._SideBand] == [("LOWER_SIDE_BAND", 0),
                                                        ("UPPER_SIDE_BAND", 1)]
    assert [(m.name, m.value) for m in D._Ref_Type] == [
        ("INTERNAL", 0), ("INTERNAL_OUT_10M", 1), ("INTERNAL_OUT_100M", 2),
        ("EXTERNAL_IN_10M", 3), ("EXTERNAL_IN_100M", 4)]
    assert not issubclass(D._Ref_Type, int) and D._Ref_Type.INTERNAL != 0
    assert D._Ref_Type(3) is D._Ref_Type.EXTERNAL_IN_10M
    with pytest.raises(ValueError):
        D._Ref_Type(5)


def test_class_derives_from_device_with_operations_in_order():
    cls = D.UDConverter
    assert cls.__bases__ == (device.Device,) and cls.__module__ == "orvocore.qeldev.DevConverter"
    ops = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
    assert ops == ["__init__", "_initDevStruct", "_initDevCmd", "getRecommendLO",
                   "getInjectionLO", "getUDFreqLimit", "getUDFreqRange", "getUDFreq",
                   "_sendUDFreqCmd", "setUDFreq", "getHarmonic",
                   "_UDConverter__checkSupportedRef", "_getRefConfigList",
                   "getRefFrequencyList", "getRefConfig", "_convertToRefEnum", "_setRefConfig",
                   "setRefSource", "getOutputReference", "setOutputReference",
                   "_transformFWState", "_convertUDState", "getUDState"]


NUMBER = typing.Union[int, float]


@pytest.mark.parametrize("name, signature, hints", [
    ("setUDFreq", "(self, freq_ud: 'Union[int, float]', freq_rf: 'Union[int, float]' = 0, "
                  "freq_if: 'Union[int, float]' = 0, bandwidth: 'Union[int, float]' = 100000, "
                  "forceSend=False)",
     {"freq_ud": NUMBER, "freq_rf": NUMBER, "freq_if": NUMBER, "bandwidth": NUMBER}),
    ("getHarmonic", "(self, freq_ud: 'Union[int, float]', freq_if: 'Union[int, float]', "
                    "bandwidth: 'Union[int, float]')",
     {"freq_ud": NUMBER, "freq_if": NUMBER, "bandwidth": NUMBER}),
    ("getRefFrequencyList", "(self, source: 'Union[UD_REF, int]')",
     {"source": typing.Union[UD_REF, int]}),
    ("_convertToRefEnum", "(self, source: 'UD_REF', ref_freq=0)", {"source": UD_REF}),
    ("_setRefConfig", "(self, source: 'UD_REF', type_idx)", {"source": UD_REF}),
    ("setRefSource", "(self, source: 'Union[UD_REF, int]', ext_ref_freq=0, timeout=0)",
     {"source": typing.Union[UD_REF, int]}),
    ("setOutputReference", "(self, output: 'bool', ref_freq=0)", {"output": bool}),
    ("getUDState", "(self, item: 'Union[PellState, int]' = <PellState.ALL: 7>, "
                   "returnIntState=False)",
     {"item": typing.Union[PellState, int]}),
])
def test_operations_publish_their_annotations(converter, name, signature, hints):
    method = getattr(D.UDConverter, name)
    parameters = inspect.signature(method).parameters.values()
    assert str(inspect.signature(method)) == signature
    # The annotations are the texts themselves, resolved in the module's names.
    assert method.__annotations__ == {p.name: p.annotation for p in parameters
                                      if p.annotation is not p.empty}
    assert typing.get_type_hints(method) == hints
    assert str(inspect.signature(getattr(converter, name))) == signature.replace("self, ", "")


def test_constructor_sends_nothing_and_builds_no_structures(make_converter, transport, log):
    conv = make_converter(structured=False)
    assert transport.sent == []
    assert log() == [("Device", "DEBUG", "DevConverter init")]
    for attr in ("_ud_type", "_ud_limit_dict", "_ud_range_dict", "_ref", "_ref_internal",
                 "_ref_external"):
        assert not hasattr(conv, attr)
    assert conv._fw_ver == VER("0.0.0")


def test_constructor_refuses_keywords_before_the_base_runs(transport, monkeypatch, log):
    calls = []
    real_init = device.Device.__init__

    def spy(self, *args):
        calls.append(args)
        real_init(self, *args)

    monkeypatch.setattr(device.Device, "__init__", spy)
    with pytest.raises(TypeError):
        D.UDConverter(transport, "SN", 1, interface=DevInterface.USB)
    assert calls == [] and log() == []
    D.UDConverter(transport, "SN", 1, DevInterface.USB)
    assert calls == [(transport, "SN", 1, DevInterface.USB)]


def test_constructor_lets_a_base_failure_through_unlogged(transport, log):
    with pytest.raises(TypeError):
        D.UDConverter(transport, "SN", 1)
    assert log() == []


def test_command_table_holds_base_entries_then_the_converter_entries(make_converter):
    conv = make_converter(structured=False)
    entries = list(conv._cmd_list.items())
    assert entries[:2] == [("_queryFWVer", ("GET_FW_VER", _RspType.RSP_STRING)),
                           ("_queryHWVer", ("GET_HW_VER", _RspType.RSP_STRING))]
    assert entries[2:] == [(name, (kw, kind)) for name, kw, kind in CONVERTER_COMMANDS]


def test_subclass_table_runs_base_chain_first(transport):
    class Box(D.UDConverter):
        def _initDevCmd(self):
            super()._initDevCmd()
            self._cmd_list["_getLORange"] = ("GET_BOX_RANGE", _RspType.RSP_STRING)
            self._cmd_list["_qSN"] = ("GET_BOX_SN", _RspType.RSP_STRING)

    box = Box(transport, "SN", 1, DevInterface.UART)
    names = list(box._cmd_list)
    assert names[:2] == ["_queryFWVer", "_queryHWVer"] and names[-1] == "_qSN"
    assert box._cmd_list["_getLORange"] == ("GET_BOX_RANGE", _RspType.RSP_STRING)
    assert len(names) == 2 + len(CONVERTER_COMMANDS) + 1


def test_init_struct_exchange_order_logs_and_structures(make_converter, transport, log):
    conv = make_converter(structured=False)
    conv._initDevStruct()
    assert transport.sent == ["GET_FW_VER", "GET_HW_VER", "GET_LO_CAPABILITY", "GET_LO_RANGE",
                              "GET_ALL_STATUS"]
    assert conv._fw_ver == VER("1.2.3") and conv._ud_type is QelDevType.DEV_PELL
    assert [(level, m.split(":")[0]) for _, level, m in log()] == [
        ("DEBUG", "DevConverter init"), ("INFO", "DEV_PELL"),
        ("DEBUG", "UDC freq capability range"), ("DEBUG", "Pell available freq range "),
        ("DEBUG", "DevConverter init done"), ("DEBUG", "UDC state"), ("INFO", "Current state")]
    messages = [m for _, _, m in log()]
    assert messages[1] == "DEV_PELL: HW-A, FW: 1.2.3"
    assert messages[-1] == "Current state: [RetType] OK"
    assert conv._ud_limit_dict == {"IFFreq": {"min": 1000000, "max": 8000000},
                                   "UDFreq": {"min": 6000000.0, "max": 30000000.0},
                                   "RFFreq": {"min": 6000000.0, "max": 30000000.0}}
    assert conv._ud_range_dict["UDFreq"] == {"min": 7000000.0, "max": 29000000.0}
    assert conv._ref_internal == {"output": False, "supported_freq": [10000, 100000],
                                  "freq": 10000}
    assert conv._ref_external == {"supported_freq": [10000], "freq": 10000}
    assert conv._ref == {"source": UD_REF.INTERNAL, "INTERNAL": conv._ref_internal,
                         "EXTERNAL": conv._ref_external}


def test_reference_dicts_are_shared_not_copied(converter):
    converter._ref_external["supported_freq"].append(100000)
    assert converter._ref["EXTERNAL"]["supported_freq"] == [10000, 100000]
    converter._ref["INTERNAL"]["output"] = True
    assert converter._ref_internal["output"] is True
    assert converter._ref["INTERNAL"] is converter._ref_internal


def test_frequency_dicts_and_entries_are_distinct(converter):
    limit, rng = converter._ud_limit_dict, converter._ud_range_dict
    assert limit is not rng and limit["IFFreq"] is not rng["IFFreq"]
    limit["IFFreq"]["min"] = 1
    assert rng["IFFreq"]["min"] == 1000000


def test_failed_firmware_query_keeps_the_default(make_converter, transport, failure, log):
    transport.answers["GET_FW_VER"] = failure()
    conv = make_converter()
    assert conv._fw_ver == VER("0.0.0")
    assert ("Device", "INFO", "DEV_PELL: HW-A, FW: 0.0.0") in log()


def test_failed_capability_query_leaves_only_the_if_entry(make_converter, transport, failure):
    transport.answers["GET_LO_CAPABILITY"] = failure()
    conv = make_converter()
    assert conv._ud_limit_dict == {"IFFreq": {"min": 1000000, "max": 8000000}}
    assert list(conv._ud_range_dict) == ["IFFreq", "UDFreq", "RFFreq"]


def test_failed_state_query_is_logged_as_its_record(make_converter, transport, failure, log):
    transport.answers["GET_ALL_STATUS"] = failure(RetCode.ERROR_CMD, "no answer")
    conv = make_converter()
    assert ("Device", "INFO", "Current state: [RetType] ERROR_CMD, no answer") in log()
    assert conv._ref["source"] is UD_REF.INTERNAL


def test_ud_prefixed_type_skips_only_the_frequency_queries(make_converter, transport, log):
    transport.answers["GET_ALL_STATUS"] = "0,0,1"
    conv = make_converter(devtype=QelDevType.DEV_UD_LEGACY.value, structured=False)
    conv._initDevStruct()
    assert transport.keywords == ["GET_FW_VER", "GET_HW_VER", "GET_ALL_STATUS"]
    assert "DevConverter init done" not in [m for _, _, m in log()]
    # The structures exist all the same, so the state query could store the source.
    assert conv._ud_limit_dict == {"IFFreq": {"min": 1000000, "max": 8000000}}
    assert conv._ud_range_dict == conv._ud_limit_dict
    assert conv._ud_range_dict is not conv._ud_limit_dict
    assert conv._ud_range_dict["IFFreq"] is not conv._ud_limit_dict["IFFreq"]
    assert conv._ref["source"] is UD_REF.EXTERNAL
    assert conv._ref["INTERNAL"] is conv._ref_internal
    assert conv._ref["EXTERNAL"] is conv._ref_external
    assert conv._ref_internal == {"output": False, "supported_freq": [10000, 100000],
                                  "freq": 10000}
    assert conv._ref_external == {"supported_freq": [10000], "freq": 10000}


@pytest.mark.parametrize("name", ["DEV_PELL_DEV_UD_X", "dev_ud_x", "DEV_UDX"])
def test_prefix_test_is_case_sensitive_and_anchored(make_converter, transport, monkeypatch,
                                                    name):
    monkeypatch.setattr(D, "QelDevType", enum.Enum("QelDevType", [(name, 9)]))
    conv = make_converter(devtype=9, structured=False)
    conv._initDevStruct()
    assert "GET_LO_CAPABILITY" in transport.keywords and "GET_LO_RANGE" in transport.keywords
    assert conv._ud_type.name == name


def test_unknown_device_type_fails_after_the_firmware_query(make_converter, transport):
    conv = make_converter(devtype=99, structured=False)
    with pytest.raises(ValueError):
        conv._initDevStruct()
    assert transport.sent == ["GET_FW_VER"] and conv._fw_ver == VER("1.2.3")



@pytest.mark.parametrize("keyword, answer, error, sent, present, absent", [
    ("GET_HW_VER", RuntimeError("link down"), RuntimeError, ["GET_FW_VER", "GET_HW_VER"],
     ["_fw_ver", "_ud_type"], ["_ud_limit_dict", "_ref"]),
    ("GET_LO_CAPABILITY", "x", ValueError, ["GET_FW_VER", "GET_HW_VER", "GET_LO_CAPABILITY"],
     ["_ud_limit_dict", "_ud_range_dict"], ["_ref_internal", "_ref"]),
    ("GET_ALL_STATUS", "0,x,0", ValueError,
     ["GET_FW_VER", "GET_HW_VER", "GET_LO_CAPABILITY", "GET_LO_RANGE", "GET_ALL_STATUS"],
     ["_ud_limit_dict", "_ref_internal", "_ref_external", "_ref"], []),
])
def test_init_struct_failure_keeps_what_earlier_steps_set(make_converter, transport, keyword,
                                                         answer, error, sent, present, absent):
    conv = make_converter(structured=False)
    transport.answers[keyword] = answer
    with pytest.raises(error):
        conv._initDevStruct()
    assert transport.sent == sent and conv._fw_ver == VER("1.2.3")
    assert [a for a in present if not hasattr(conv, a)] == []
    assert [a for a in absent if hasattr(conv, a)] == []


def test_init_struct_info_line_keeps_every_character(make_converter, transport, log):
    transport.answers["GET_HW_VER"] = "HW\0B-\u00e9"
    make_converter()
    assert ("Device", "INFO", "DEV_PELL: HW\0B-\u00e9, FW: 1.2.3") in log()
