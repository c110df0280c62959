"""Serial numbers of the box and of its converter module, and the LO configuration."""
import pytest

from orvocore.QelPublic import RetCode, UD_LO_CONFIG, UD_SN_TYPE
from orvocore.QelUtils import RetType


def infos(log):
    return [m for _, level, m in log() if level == "INFO"]


@pytest.mark.parametrize("call, sent, data", [
    (lambda b: b.querySN(), ["GET_VOXA_SN"], "VX-0001"),
    (lambda b: b.querySN(UD_SN_TYPE.VOXA), ["GET_VOXA_SN"], "VX-0001"),
    (lambda b: b.querySN(sn_type=UD_SN_TYPE.PELL), ["GET_MODULE_SN"], "PM-0042"),
    (lambda b: b.querySN(2), ["GET_MODULE_SN"], "PM-0042"),
    (lambda b: b.querySN(UD_SN_TYPE.ALL), ["GET_VOXA_SN", "GET_MODULE_SN"],
     {"VOXA": "VX-0001", "PELL": "PM-0042"}),
    (lambda b: b.querySN(UD_SN_TYPE.ALL.value), ["GET_VOXA_SN", "GET_MODULE_SN"],
     {"VOXA": "VX-0001", "PELL": "PM-0042"}),
    (lambda b: b.querySN(0), [], {}),
    (lambda b: b.querySN(UD_SN_TYPE(0)), [], {}),
])
def test_query_sn(box, transport, log, call, sent, data):
    ret = call(box)
    assert ret.RetCode is RetCode.OK and ret.RetMsg == ""
    assert ret.RetData == data and type(ret.RetData) is type(data)
    if isinstance(data, dict):
        assert list(ret.RetData) == list(data)
    assert transport.sent == sent and log() == []


def test_query_sn_passes_serial_numbers_on_untrimmed(box, transport):
    transport.answers.update({"GET_VOXA_SN": " VX 1\t", "GET_MODULE_SN": "\udcffPM"})
    assert box.querySN(UD_SN_TYPE.ALL).RetData == {"VOXA": " VX 1\t", "PELL": "\udcffPM"}


@pytest.mark.parametrize("failing, sent", [
    ("GET_VOXA_SN", ["GET_VOXA_SN"]),
    ("GET_MODULE_SN", ["GET_VOXA_SN", "GET_MODULE_SN"]),
])
def test_query_sn_returns_the_failed_record(box, transport, failure, log, failing, sent):
    record = failure()
    transport.answers[failing] = record
    assert box.querySN(UD_SN_TYPE.ALL) is record
    assert transport.sent == sent and log() == []


@pytest.mark.parametrize("sn_type, error", [(4, ValueError),
                                            ("VOXA", TypeError), (1.0, TypeError),
                                            (None, TypeError)])
def test_query_sn_refuses_what_names_no_selection(box, transport, sn_type, error):
    with pytest.raises(error):
        box.querySN(sn_type)
    assert transport.sent == []


@pytest.mark.parametrize("answer, int_value, lo", [
    ("0", False, UD_LO_CONFIG.LO_CFG_INTERNAL), (" 2\r\n", False, UD_LO_CONFIG.LO_CFG_EXTERNAL_IN),
    (1, False, UD_LO_CONFIG.LO_CFG_INTERNAL_OUT), ("0", True, 0), ("+7", True, 7),
    ("-1", 1, -1), (2, "yes", 2),
])
def test_get_lo_config_replaces_the_payload_of_the_same_record(box, transport, log, answer,
                                                               int_value, lo):
    record = RetType(msg="kept", data=answer)
    transport.answers["GET_LO_CONFIG"] = record
    ret = box.getLOConfig(returnIntValue=int_value)
    assert ret is record and ret.RetCode is RetCode.OK and ret.RetMsg == "kept"
    assert ret.RetData == {"lo": lo} and type(ret.RetData["lo"]) is type(lo)
    shown = "UD_LO_CONFIG." + lo.name if isinstance(lo, UD_LO_CONFIG) else str(lo)
    assert infos(log) == ["Get LO config: {'lo': %s}" % shown]
    assert transport.sent == ["GET_LO_CONFIG"]


@pytest.mark.parametrize("answer, int_value, error", [
    ("7", False, ValueError), ("x", True, ValueError), ("", True, ValueError),
    ("1.0", True, ValueError), ("\udcff", True, ValueError), (None, True, TypeError),
])
def test_get_lo_config_lets_an_unreadable_answer_through(box, transport, log, answer, int_value,
                                                         error):
    transport.answers["GET_LO_CONFIG"] = RetType(data=answer)
    with pytest.raises(error):
        box.getLOConfig(int_value)
    assert log() == []


def test_get_lo_config_returns_a_failed_record_unchanged(box, transport, failure, log):
    record = failure()
    transport.answers["GET_LO_CONFIG"] = record
    assert box.getLOConfig() is record and record.RetData is None and log() == []


@pytest.mark.parametrize("config, line", [
    (UD_LO_CONFIG.LO_CFG_INTERNAL, "SET_LO_CONFIG 0"), (0, "SET_LO_CONFIG 0"),
    (UD_LO_CONFIG.LO_CFG_EXTERNAL_IN, "SET_LO_CONFIG %d" % UD_LO_CONFIG.LO_CFG_EXTERNAL_IN.value),
    (UD_LO_CONFIG.LO_CFG_INTERNAL_OUT.value,
     "SET_LO_CONFIG %d" % UD_LO_CONFIG.LO_CFG_INTERNAL_OUT.value),
])
def test_set_lo_config(box, transport, log, config, line):
    ret = box.setLOConfig(config=config)
    assert ret.RetCode is RetCode.OK and ret.RetMsg == "" and ret.RetData is None
    assert transport.sent == [line]
    assert infos(log) == ["Setting LO config to UD_LO_CONFIG." + UD_LO_CONFIG(config).name]


def test_set_lo_config_returns_a_failed_record_unchanged(box, transport, failure):
    record = failure()
    transport.answers["SET_LO_CONFIG"] = record
    assert box.setLOConfig(UD_LO_CONFIG.LO_CFG_INTERNAL) is record


@pytest.mark.parametrize("config, error", [(9, ValueError), ("0", TypeError),
                                           (UD_SN_TYPE.VOXA, TypeError), (None, TypeError)])
def test_set_lo_config_refuses_what_names_no_config(box, transport, log, config, error):
    with pytest.raises(error):
        box.setLOConfig(config)
    assert transport.sent == [] and log() == []
