"""Settings: argument conversion, range checks, refusal messages, command text, failure lines."""
import decimal
import enum
import fractions
import logging

import pytest

from orvocore.QelPublic import RetCode
from orvocore.qeldev import DevTorvelBrenk as D

# operation, keyword, a valid value, the text it sends
SETTINGS = [
    ("setLoFreq", "SET_LO_FREQ", 21000000, "21000000"),
    ("setRfFreq", "SET_RF_FREQ", 28000000, "28000000"),
    ("setRefSource", "SET_REF_CONFIG", 2, "2"),
    ("setTRx", "TDD", 3, "3"),
    ("setTxUdGain", "TX_USER_ATT", 20, "0"),
    ("setRxUdGain", "RX_USER_ATT", 10, "40"),
]


def refused(ret, code, message, log, transport):
    """The setting was refused with this code and message, logged once and nothing sent."""
    assert ret.RetCode is code
    assert (ret.RetMsg, ret.RetData) == (message, None)
    assert log() == [("Device", "ERROR", message)]
    assert transport.sent == []


@pytest.mark.parametrize("name, keyword, value, text", SETTINGS)
def test_valid_value_is_sent_and_the_record_returned(box, transport, log, name, keyword, value,
                                                     text):
    ret = getattr(box, name)(value)
    assert ret.RetCode is RetCode.OK and ret.RetData == "OK"
    assert transport.sent == [keyword + " " + text]
    assert log() == []


@pytest.mark.parametrize("name, sent", [("setLoFreq", "SET_LO_FREQ 21000000"),
                                        ("setRfFreq", "SET_RF_FREQ 28000000"),
                                        ("setRefSource", "SET_REF_CONFIG 0")])
def test_defaults(box, transport, name, sent):
    getattr(box, name)()
    assert transport.sent == [sent]


@pytest.mark.parametrize("name", ["setTRx", "setTxUdGain", "setRxUdGain"])
def test_required_argument(box, transport, name):
    with pytest.raises(TypeError):
        getattr(box, name)()
    assert transport.sent == []


@pytest.mark.parametrize("call", [
    lambda b: b.setLoFreq(21000000, 1), lambda b: b.setLoFreq(freq=21000000),
    lambda b: b.setTRx(1, trx=1),
])
def test_binding_errors(box, transport, call):
    with pytest.raises(TypeError):
        call(box)
    assert transport.sent == []


@pytest.mark.parametrize("name, keyword, value", [
    ("setRfFreq", "rf_freq", 26000000), ("setRfFreq", "rf_freq", 29000000),
    ("setLoFreq", "lo_freq", 18000000), ("setLoFreq", "lo_freq", 24000000),
])
def test_frequency_limits_are_included(box, transport, name, keyword, value):
    assert getattr(box, name)(**{keyword: value}).RetCode is RetCode.OK
    assert transport.sent[0].endswith(" %d" % value)


@pytest.mark.parametrize("name, value, message", [
    ("setRfFreq", 25999999, "Invalid frequency: 25999999 (26000000 - 29000000)"),
    ("setRfFreq", 29000001, "Invalid frequency: 29000001 (26000000 - 29000000)"),
    ("setLoFreq", 17999999, "Invalid frequency: 17999999 (18000000 - 24000000)"),
    ("setLoFreq", 24000001, "Invalid frequency: 24000001 (18000000 - 24000000)"),
    ("setLoFreq", -5, "Invalid frequency: -5 (18000000 - 24000000)"),
])
def test_frequency_out_of_range(box, transport, log, name, value, message):
    refused(getattr(box, name)(value), RetCode.ERROR_UD_FREQ, message, log, transport)


def test_limits_are_read_at_each_call(box, transport, log):
    box._lo_freq_max = 25000000
    assert box.setLoFreq(25000000).RetCode is RetCode.OK
    box._rf_freq_min = 27000000
    transport.sent.clear()
    refused(box.setRfFreq(26500000), RetCode.ERROR_UD_FREQ,
                   "Invalid frequency: 26500000 (27000000 - 29000000)", log, transport)


@pytest.mark.parametrize("name, value, message", [
    ("setTRx", 4, "Invalid TRx value: 4. Valid values: [0, 1, 2, 3]"),
    ("setTRx", -1, "Invalid TRx value: -1. Valid values: [0, 1, 2, 3]"),
    ("setRefSource", 3, "Invalid reference source value: 3. Valid values: [0, 1, 2]"),
    ("setTxUdGain", 21, "Invalid TX gain: 21 dB (step -4). Valid range: 0-80 steps"),
    ("setRxUdGain", -1, "Invalid RX gain: -1 dB (step 84). Valid range: 0-80 steps"),
    ("setTxUdGain", -10 ** 18, "Invalid TX gain: -1000000000000000000 dB "
                               "(step 4000000000000000080). Valid range: 0-80 steps"),
    # Gains whose step needs more than 64 bits: the exact step, never a wrapped one.
    ("setTxUdGain", 2 ** 61, "Invalid TX gain: 2305843009213693952 dB "
                             "(step -9223372036854775728). Valid range: 0-80 steps"),
    ("setTxUdGain", 2 ** 61 + 20, "Invalid TX gain: 2305843009213693972 dB "
                                  "(step -9223372036854775808). Valid range: 0-80 steps"),
    ("setTxUdGain", 2 ** 62, "Invalid TX gain: 4611686018427387904 dB "
                             "(step -18446744073709551536). Valid range: 0-80 steps"),
    ("setTxUdGain", 2 ** 63 - 1, "Invalid TX gain: 9223372036854775807 dB "
                                 "(step -36893488147419103148). Valid range: 0-80 steps"),
    ("setRxUdGain", -(2 ** 61), "Invalid RX gain: -2305843009213693952 dB "
                                "(step 9223372036854775888). Valid range: 0-80 steps"),
    ("setRxUdGain", -(2 ** 62), "Invalid RX gain: -4611686018427387904 dB "
                                "(step 18446744073709551696). Valid range: 0-80 steps"),
    ("setRxUdGain", -(2 ** 63), "Invalid RX gain: -9223372036854775808 dB "
                                "(step 36893488147419103312). Valid range: 0-80 steps"),
    ("setRxUdGain", float(2 ** 63 - 1024), "Invalid RX gain: 9223372036854774784 dB "
     "(step -36893488147419099056). Valid range: 0-80 steps"),
])
def test_invalid_parameter(box, transport, log, name, value, message):
    refused(getattr(box, name)(value), RetCode.ERROR_INVALID_PARAMETER, message, log,
                   transport)


@pytest.mark.parametrize("name, gain, step", [
    ("setTxUdGain", 0, "80"), ("setTxUdGain", 20, "0"), ("setRxUdGain", 10, "40"),
    ("setTxUdGain", 20.9, "0"), ("setTxUdGain", -0.5, "80"), ("setRxUdGain", True, "76"),
])
def test_gain_becomes_an_attenuator_step(box, transport, name, gain, step):
    getattr(box, name)(gain)
    assert transport.sent[0].split(" ")[1] == step


class Level(enum.IntEnum):
    LOW = 1


@pytest.mark.parametrize("value, sent", [
    (28000000.9, "28000000"), (28000000.0, "28000000"), (fractions.Fraction(56000001, 2), "28000000"),
    (decimal.Decimal("28000000.7"), "28000000"),
])
def test_other_numbers_are_cut_toward_zero(box, transport, value, sent):
    box.setRfFreq(value)
    assert transport.sent == ["SET_RF_FREQ " + sent]


@pytest.mark.parametrize("value", [True, Level.LOW, D._TRX_STATE.TX, 1.99])
def test_bools_and_int_enum_members_give_their_value(box, transport, caplog, failed, value):
    failed("TDD")
    box.setTRx(value)
    assert transport.sent == ["TDD 1"]
    # The failure line carries the plain integer too.
    assert caplog.records[-1].args[0] == 1 and type(caplog.records[-1].args[0]) is int


@pytest.mark.parametrize("name, arg", [
    ("setLoFreq", "lo_freq"), ("setRfFreq", "rf_freq"), ("setRefSource", "source"),
    ("setTRx", "trx"), ("setTxUdGain", "gain_db"), ("setRxUdGain", "gain_db"),
])
@pytest.mark.parametrize("value", ["28000000", None, [1], b"1", 1j])
def test_non_numbers_are_type_errors_naming_the_parameter(box, transport, log, name, arg, value):
    with pytest.raises(TypeError, match=arg):
        getattr(box, name)(value)
    assert transport.sent == [] and log() == []


@pytest.mark.parametrize("value, error", [
    (float("nan"), ValueError), (float("inf"), OverflowError), (float("-inf"), OverflowError),
    (decimal.Decimal("NaN"), ValueError), (10 ** 30, OverflowError),
])
def test_numbers_without_a_64_bit_integer_value(box, transport, log, value, error):
    for name in ("setLoFreq", "setTRx", "setTxUdGain"):
        with pytest.raises(error):
            getattr(box, name)(value)
    assert transport.sent == [] and log() == []


@pytest.mark.parametrize("name", ["setTxUdGain", "setRxUdGain"])
@pytest.mark.parametrize("gain", [2 ** 63, -(2 ** 63) - 1, 2.0 ** 63])
def test_gain_beyond_64_bits_is_an_overflow_error(box, transport, log, name, gain):
    with pytest.raises(OverflowError):
        getattr(box, name)(gain)
    assert transport.sent == [] and log() == []


@pytest.mark.parametrize("name, keyword, value, fmt, logged", [
    ("setLoFreq", "SET_LO_FREQ", 21000000.5, "Failed to set lo frequency: %d (error: %d)",
     21000000),
    ("setRfFreq", "SET_RF_FREQ", 28000000, "Failed to set RF frequency: %d (error: %d)",
     28000000),
    ("setRefSource", "SET_REF_CONFIG", 1, "Failed to set reference source: %s (error: %d)", 1),
    ("setTRx", "TDD", 2, "Failed to set TRx: %s (error: %d)", 2),
    ("setTxUdGain", "TX_USER_ATT", 5, "Failed to set TX gain: %d dB (error: %d)", 5),
    ("setRxUdGain", "RX_USER_ATT", 5.5, "Failed to set RX gain: %d dB (error: %d)", 5),
])
def test_failed_command_is_logged_with_separate_arguments(box, transport, caplog, failed, name,
                                                          keyword, value, fmt, logged):
    record = failed(keyword, RetCode.ERROR_INVALID_PARAMETER)
    assert getattr(box, name)(value) is record
    assert len(transport.sent) == 1
    (line,) = caplog.records
    assert (line.levelname, line.msg) == ("ERROR", fmt)
    assert line.args == (logged, RetCode.ERROR_INVALID_PARAMETER)
    assert line.getMessage() == fmt % (logged, 4)


def test_code_other_than_the_ok_member_itself_is_a_failure(box, transport, caplog):
    from orvocore.QelUtils import RetType

    record = RetType(0)  # equal to OK, but not the member
    transport.answers["TDD"] = record
    assert box.setTRx(1) is record
    assert caplog.records[0].getMessage() == "Failed to set TRx: 1 (error: 0)"


def test_refusal_is_logged_through_the_objects_own_logger(box, transport, caplog):
    box._logger = logging.getLogger("host.box")
    box.setTRx(9)
    assert [r.name for r in caplog.records] == ["host.box"]


def test_gain_top_is_the_module_constant_read_at_each_call(box, transport, log, monkeypatch):
    monkeypatch.setattr(D, "_MAX_GAIN_DB", 40)
    box.setTxUdGain(10)
    assert transport.sent == ["TX_USER_ATT 0"]
    assert box.setRxUdGain(11).RetMsg == "Invalid RX gain: 11 dB (step -4). Valid range: 0-40 steps"
