"""Reference configuration index, supported reference frequencies and the configuration query."""
import pytest

from orvocore.QelPublic import RetCode, UD_REF
from orvocore.qeldev import DevConverter as D

REF = D._Ref_Type


def infos(log):
    return [m for _, level, m in log() if level == "INFO"]


@pytest.mark.parametrize("source, freq, position", [
    ("INTERNAL", 10000, 1), ("INTERNAL", 100000, 2), ("INTERNAL", 100000.0, 2),
    ("EXTERNAL", 10000, 1), ("EXTERNAL", 10000.0, 1),
])
def test_supported_frequency_gives_its_position_and_stores_the_callers_value(
        converter, transport, log, source, freq, position):
    converter._ref[source]["freq"] = -1
    ret = converter._UDConverter__checkSupportedRef(source, freq)
    assert ret.RetCode is RetCode.OK and ret.RetData == position
    stored = getattr(converter, "_ref_" + source.lower())["freq"]
    assert stored == freq and type(stored) is type(freq)
    assert transport.sent == [] and log() == []


@pytest.mark.parametrize("source, freq", [
    ("INTERNAL", 0), ("INTERNAL", 5000), ("EXTERNAL", 100000), ("EXTERNAL", float("nan")),
])
def test_unsupported_frequency_stores_nothing(converter, log, source, freq):
    ret = converter._UDConverter__checkSupportedRef(source, freq)
    assert ret.RetCode is RetCode.ERROR_FREQ_RANGE
    assert ret.RetMsg == source + " reference source freq is not supported!"
    assert converter._ref[source]["freq"] == 10000 and log() == []


def test_support_check_is_private_to_the_class(converter):
    assert not hasattr(converter, "__checkSupportedRef")
    with pytest.raises(KeyError):
        converter._UDConverter__checkSupportedRef("BOTH", 10000)
    with pytest.raises(TypeError):
        converter._UDConverter__checkSupportedRef("INTERNAL", "10000")


def test_support_check_walks_a_snapshot_of_the_list(converter):
    supported = converter._ref_internal["supported_freq"]

    class Shrinking:
        def __eq__(self, other):
            supported.clear()
            return False

    supported[:] = [Shrinking()] + [5] * 50 + [10000]
    ret = converter._UDConverter__checkSupportedRef("INTERNAL", 10000)
    assert ret.RetData == 52 and supported == []


@pytest.mark.parametrize("source, freq, expected", [
    (UD_REF.INTERNAL, 0, REF.INTERNAL), (UD_REF.EXTERNAL, 0, REF.INTERNAL),
    (UD_REF.EXTERNAL, 0.0, REF.INTERNAL), (UD_REF.INTERNAL, 5000, REF.INTERNAL_OUT_10M),
    (UD_REF.INTERNAL, 10000, REF.INTERNAL_OUT_10M), (UD_REF.INTERNAL, 100000, REF.INTERNAL_OUT_100M),
    (UD_REF.EXTERNAL, 10000, REF.EXTERNAL_IN_10M), (UD_REF.EXTERNAL, 100000.0, REF.EXTERNAL_IN_100M),
    (1, 100000, REF.EXTERNAL_IN_100M),
])
def test_convert_to_ref_enum(converter, source, freq, expected):
    assert converter._convertToRefEnum(source, freq) is expected


def test_convert_to_ref_enum_defaults_to_no_frequency(converter):
    assert converter._convertToRefEnum(UD_REF.EXTERNAL) is REF.INTERNAL
    assert converter._convertToRefEnum(source=UD_REF.INTERNAL, ref_freq=100000) is \
        REF.INTERNAL_OUT_100M


@pytest.mark.parametrize("answer, expected", [
    ("0", [0, 0]), ("1", [0, 1]), ("2", [0, 2]), (" 3 ", [UD_REF.EXTERNAL.value, 0]),
    ("+4", [UD_REF.EXTERNAL.value, 1]), (2, [0, 2]),
])
def test_config_list_decodes_the_index(converter, transport, answer, expected):
    transport.answers["GET_REF_CONFIG"] = answer
    ret = converter._getRefConfigList()
    assert ret.RetCode is RetCode.OK and ret.RetData == expected
    assert transport.sent == ["GET_REF_CONFIG"]


@pytest.mark.parametrize("answer", ["5", "-1", "x", "", "1.0", "\udcff"])
@pytest.mark.parametrize("method", ["_getRefConfigList", "getRefConfig"])
def test_config_answer_that_names_no_index_raises(converter, transport, log, answer, method):
    transport.answers["GET_REF_CONFIG"] = answer
    before = dict(converter._ref_internal), dict(converter._ref_external)
    with pytest.raises(ValueError):
        getattr(converter, method)()
    assert (converter._ref_internal, converter._ref_external) == before and infos(log) == []


@pytest.mark.parametrize("method", ["_getRefConfigList", "getRefConfig"])
def test_failed_config_query_is_returned_unchanged(converter, transport, failure, log, method):
    record = failure()
    transport.answers["GET_REF_CONFIG"] = record
    assert getattr(converter, method)() is record and log() == []


@pytest.mark.parametrize("answer, source, freq, attr, line", [
    ("0", UD_REF.INTERNAL, 0, None, "UD_REF.INTERNAL, and not output"),
    ("1", UD_REF.INTERNAL, 10000, "_ref_internal", "UD_REF.INTERNAL, and output 10000kHz"),
    ("2", UD_REF.INTERNAL, 100000, "_ref_internal", "UD_REF.INTERNAL, and output 100000kHz"),
    ("3", UD_REF.EXTERNAL, 10000, "_ref_external", "UD_REF.EXTERNAL, and accept 10000kHz"),
])
def test_get_ref_config(converter, transport, log, answer, source, freq, attr, line):
    transport.answers["GET_REF_CONFIG"] = answer
    converter._ref_internal["freq"] = converter._ref_external["freq"] = -1
    ret = converter.getRefConfig()
    assert ret.RetCode is RetCode.OK
    assert ret.RetData == {"source": source, "freq": freq} and ret.RetData["source"] is source
    assert infos(log) == ["Get reference source from config: " + line]
    for name in ("_ref_internal", "_ref_external"):
        assert getattr(converter, name)["freq"] == (freq if name == attr else -1)
    assert converter._ref["source"] is UD_REF.INTERNAL


def test_get_ref_config_returns_the_integer_source_on_request(converter, transport):
    transport.answers["GET_REF_CONFIG"] = "3"
    assert converter.getRefConfig(returnIntSource=True).RetData == \
        {"source": UD_REF.EXTERNAL.value, "freq": 10000}
    assert converter.getRefConfig(1).RetData["source"] is UD_REF.EXTERNAL.value


def test_get_ref_config_logs_a_real_frequency_by_its_integer_part(converter, transport, log):
    converter._ref_internal["supported_freq"][0] = 10000.7
    transport.answers["GET_REF_CONFIG"] = "1"
    assert converter.getRefConfig().RetData["freq"] == 10000.7
    assert infos(log) == ["Get reference source from config: UD_REF.INTERNAL, and output 10000kHz"]


def test_external_index_past_the_list_stores_and_logs_nothing(converter, transport, log):
    transport.answers["GET_REF_CONFIG"] = "4"
    with pytest.raises(IndexError):
        converter.getRefConfig()
    assert converter._ref_external["freq"] == 10000 and infos(log) == []


@pytest.mark.parametrize("source, expected", [
    (0, [10000, 100000]), (UD_REF.INTERNAL, [10000, 100000]), (UD_REF.EXTERNAL, [10000]),
    (1, [10000]),
])
def test_frequency_list_is_the_stored_list(converter, transport, source, expected):
    ret = converter.getRefFrequencyList(source=source)
    assert ret.RetCode is RetCode.OK and ret.RetData == expected
    assert ret.RetData is converter._ref[UD_REF(source).name]["supported_freq"]
    assert transport.sent == []


@pytest.mark.parametrize("source, error", [(2, ValueError), ("INTERNAL", TypeError),
                                           (None, TypeError), (1.0, TypeError)])
def test_frequency_list_refuses_what_names_no_source(converter, source, error):
    with pytest.raises(error):
        converter.getRefFrequencyList(source)
