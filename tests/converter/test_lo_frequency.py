"""LO frequency setting and query, harmonic check, injection LOs."""
import fractions
import numbers

import pytest

from orvocore.QelPublic import DevInterface, PellState, RetCode
from orvocore.QelUtils import RetType

HARMONIC_MSG = "Harmonic warning <LO:24000000,IF:3000000> by IF range: (2880000.0, 3120000.0)"


def test_equation_failure_sends_nothing(converter, transport, log):
    ret = converter.setUDFreq(26000000)
    assert ret.RetCode is RetCode.ERROR_FREQ_EQUATION
    assert ret.RetMsg == "Frequency equation error !"
    assert transport.sent == []
    assert log() == [("Device", "ERROR", "Frequency equation error !")]


def test_equation_is_exact(converter, transport):
    assert converter.setUDFreq(0.3, 0.2, 0.1).RetCode is RetCode.ERROR_FREQ_EQUATION
    # Integers of any size stay exact: a double would round both sides alike.
    big = 10 ** 30
    assert converter.setUDFreq(big + 1, big, 0).RetCode is RetCode.ERROR_FREQ_EQUATION
    assert transport.sent == []


def test_force_send_skips_both_tests(converter, transport, log):
    ret = converter.setUDFreq(26000000, forceSend=True)
    assert transport.sent == ["SET_LO_FREQ 26000000000"]
    assert ret.RetCode is RetCode.OK
    assert (ret.RetMsg, ret.RetData) == ("", None)
    assert log() == [("Device", "INFO", "[SN-UDC-01] Set freq to FW: 0")]


@pytest.mark.parametrize("rf", [28000000, 22000000])
def test_equation_passes_on_either_side_band(converter, transport, log, rf):
    ret = converter.setUDFreq(25000000, rf, 3000000)
    assert transport.sent == ["SET_LO_FREQ 25000000000"]
    assert ret.RetCode is RetCode.OK
    assert ret.RetData is None
    assert [level for _, level, _ in log()] == ["INFO"]


def test_harmonic_hit_warns_then_sends_and_returns_the_warning(converter, transport, log):
    ret = converter.setUDFreq(24000000, 27000000, 3000000)
    assert transport.sent == ["SET_LO_FREQ 24000000000"]
    assert ret.RetCode is RetCode.WARNING_HARMONIC
    assert (ret.RetMsg, ret.RetData) == (HARMONIC_MSG, True)
    assert log() == [("Device", "WARNING", HARMONIC_MSG),
                     ("Device", "INFO", "[SN-UDC-01] Set freq to FW: 0")]


def test_warning_is_the_record_of_the_objects_own_harmonic_check(make_converter, transport):
    from orvocore.qeldev.DevConverter import UDConverter

    calls = []

    class Checked(UDConverter):
        def getHarmonic(self, freq_ud, freq_if, bandwidth):
            calls.append((freq_ud, freq_if, bandwidth))
            self.harmonic = RetType(RetCode.OK, "from the override", True)
            return self.harmonic

    conv = Checked(transport, "SN", 1, DevInterface.ETHERNET)
    ret = conv.setUDFreq(25000000, 28000000, 3000000, 5000)
    assert calls == [(25000000, 3000000, 5000)]
    assert ret is conv.harmonic and ret.RetCode is RetCode.WARNING_HARMONIC
    assert (ret.RetMsg, ret.RetData) == ("from the override", True)


def test_failed_send_returns_its_record_after_the_harmonic_warning(converter, transport,
                                                                   failure, log):
    record = failure(RetCode.ERROR, "timeout")
    transport.answers["SET_LO_FREQ"] = record
    assert converter.setUDFreq(24000000, 27000000, 3000000) is record
    assert [level for _, level, _ in log()] == ["WARNING"]


@pytest.mark.parametrize("answer, code, msg", [
    ("0", RetCode.OK, ""), ("OK,1", RetCode.OK, ""), ("255", RetCode.OK, ""),
    (" 1,255\r\n", RetCode.OK, ""),
    ("254", RetCode.ERROR_PLO_CRC, "PLO response CRC error"),
    ("x,+31", RetCode.ERROR_FREQ_EQUATION, ""), ("4", RetCode.ERROR_INVALID_PARAMETER, ""),
])
def test_firmware_result_code_mapping(converter, transport, log, answer, code, msg):
    transport.answers["SET_LO_FREQ"] = answer
    ret = converter.setUDFreq(25000000, 28000000, 3000000)
    assert ret.RetCode is code
    assert (ret.RetMsg, ret.RetData) == (msg, None)
    assert log() == [("Device", "INFO", "[SN-UDC-01] Set freq to FW: " + answer)]


@pytest.mark.parametrize("answer", ["255", "1"])
def test_success_codes_keep_the_harmonic_warning(converter, transport, answer):
    transport.answers["SET_LO_FREQ"] = answer
    assert converter.setUDFreq(24000000, 27000000, 3000000).RetCode is RetCode.WARNING_HARMONIC


@pytest.mark.parametrize("answer", ["9999", "-5"])
def test_unknown_result_code_is_a_guarded_command_error(converter, transport, caplog, log,
                                                        answer):
    transport.answers["SET_LO_FREQ"] = answer
    ret = converter.setUDFreq(25000000, 28000000, 3000000)
    assert ret.RetCode is RetCode.ERROR_CMD
    assert (ret.RetMsg, ret.RetData) == ("exception", None)
    assert log() == [("Device", "INFO", "[SN-UDC-01] Set freq to FW: " + answer),
                     ("Device", "ERROR", "Exception")]
    assert caplog.records[-1].exc_info[0] is ValueError


@pytest.mark.parametrize("answer, error", [("OK", ValueError), ("1,", ValueError),
                                           ("1.0", ValueError), (0, TypeError)])
def test_unreadable_result_code_reaches_the_caller_before_the_info_line(converter, transport,
                                                                        log, answer, error):
    transport.answers["SET_LO_FREQ"] = answer
    with pytest.raises(error):
        converter.setUDFreq(25000000, 28000000, 3000000)
    assert log() == []


@pytest.mark.parametrize("interface", [DevInterface.ETHERNET, DevInterface.USB])
def test_a_code_equal_to_ok_but_not_the_member_is_a_failure(make_converter, transport, log,
                                                           interface):
    conv = make_converter(interface=interface)
    built = len(log())
    record = RetType(int(RetCode.OK), data="0")
    transport.answers["SET_LO_FREQ"] = record
    assert conv.setUDFreq(25000000, 28000000, 3000000) is record
    transport.answers["GET_LO_FREQ"] = record
    assert conv.getUDFreq() is record
    assert log()[built:] == []


@pytest.mark.parametrize("sn, answer", [("SN\0X", "1\0,0"), ("SN-\u00e9", "\udcff,255")])
def test_info_line_keeps_every_character(make_converter, transport, log, sn, answer):
    conv = make_converter(sn=sn)
    built = len(log())
    transport.answers["SET_LO_FREQ"] = answer
    assert conv.setUDFreq(25000000, 28000000, 3000000).RetCode is RetCode.OK
    assert log()[built:] == [("Device", "INFO", "[" + sn + "] Set freq to FW: " + answer)]


def test_usb_reads_the_record_code(make_converter, transport, failure, log):
    conv = make_converter(interface=DevInterface.USB)
    transport.answers["SET_LO_FREQ"] = RetType(RetCode.OK)
    assert conv.setUDFreq(24000000, 27000000, 3000000).RetCode is RetCode.WARNING_HARMONIC
    assert conv.setUDFreq(25000000, 28000000, 3000000).RetCode is RetCode.OK
    assert log()[-1] == ("Device", "INFO", "[SN-UDC-01] Set freq to FW: OK")
    record = failure(RetCode.WARNING)
    transport.answers["SET_LO_FREQ"] = record
    assert conv.setUDFreq(25000000, 28000000, 3000000) is record


@pytest.mark.parametrize("freq, text", [
    (24000000, "24000000000"), (1.001, "1000"), (-1.001, "-1000"), (-3, "-3000"),
    (True, "1000"), (fractions.Fraction(1, 3), "333"),
    pytest.param(10 ** 5000, "1" + "0" * 5003, id="5001-digit-integer"),
])
def test_send_command_text_is_decimal_digits(converter, transport, freq, text):
    # RF, IF and forceSend are accepted and change nothing.
    converter._sendUDFreqCmd(freq, 7, 0.5, forceSend="ignored")
    assert transport.sent == ["SET_LO_FREQ " + text]


@pytest.mark.parametrize("call", [
    lambda c: c._sendUDFreqCmd(24000000, "27000000", 3000000),
    lambda c: c._sendUDFreqCmd(24000000, 27000000, None),
])
def test_unused_frequency_arguments_must_be_real_numbers(converter, transport, log, call):
    with pytest.raises(TypeError):
        call(converter)
    assert transport.sent == [] and log() == []


class WrappingInt:
    """An integer type of the caller whose own arithmetic wraps at 32 bits."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    __int__ = __index__

    def _wrap(self, result):
        return WrappingInt((result + 2 ** 31) % 2 ** 32 - 2 ** 31)

    def __mul__(self, other):
        return self._wrap(self.value * int(other))

    def __add__(self, other):
        return self._wrap(self.value + int(other))

    def __sub__(self, other):
        return self._wrap(self.value - int(other))

    __rmul__, __radd__ = __mul__, __add__

    def __rsub__(self, other):
        return self._wrap(int(other) - self.value)

    def __eq__(self, other):
        return self.value == other

    __hash__ = None


numbers.Integral.register(WrappingInt)


def test_caller_integers_are_computed_as_host_integers(converter, transport):
    top = 2 ** 31 - 1
    assert converter.setUDFreq(WrappingInt(24000000), forceSend=True).RetCode is RetCode.OK
    # RF = LO + IF holds only without wrapping.
    ret = converter.setUDFreq(WrappingInt(top), top + 1, WrappingInt(1))
    assert ret.RetCode is RetCode.OK
    assert transport.sent == ["SET_LO_FREQ 24000000000", "SET_LO_FREQ %d" % (top * 1000)]
    lo = converter.getInjectionLO(WrappingInt(top), WrappingInt(1)).RetData
    assert lo == {"LSI": float(top - 1), "HSI": float(top + 1)}


@pytest.mark.parametrize("freq, error", [
    ("26000000", TypeError), (None, TypeError), ([1], TypeError),
    (float("inf"), OverflowError), (1e308, OverflowError), (float("nan"), ValueError),
])
def test_send_refuses_what_is_no_finite_real_number(converter, transport, freq, error):
    with pytest.raises(error):
        converter._sendUDFreqCmd(freq, 0, 0)
    with pytest.raises(error):
        converter.setUDFreq(freq, forceSend=True)
    assert transport.sent == []


@pytest.mark.parametrize("kwargs", [dict(freq_rf="1"), dict(freq_if=b"1"), dict(bandwidth="9")])
def test_set_refuses_non_numbers_before_anything(converter, transport, log, kwargs):
    with pytest.raises(TypeError):
        converter.setUDFreq(25000000, **kwargs)
    assert transport.sent == [] and log() == []


def test_huge_integer_bandwidth_overflows_before_logging(converter, transport, log):
    with pytest.raises(OverflowError):
        converter.setUDFreq(24000000, 27000000, 3000000, 10 ** 400)
    assert transport.sent == [] and log() == []


@pytest.mark.parametrize("lo, if_, bw, msg", [
    (24000000, 3120000, 100000, "Harmonic warning <LO:24000000,IF:3120000> by IF range: "
                                "(2880000.0, 3120000.0)"),
    (24000000, 2880000, 100000, "Harmonic warning <LO:24000000,IF:2880000> by IF range: "
                                "(2880000.0, 3120000.0)"),
    (24000000.7, 3000000.9, 100000, "Harmonic warning <LO:24000000,IF:3000000> by IF range: "
                                    "(2880000.0875, 3120000.0875)"),
    (24000000, 6000000, 0, "Harmonic warning <LO:24000000,IF:6000000> by IF range: "
                           "(5980000.0, 6020000.0)"),
    (24000000, 12000000, 0, "Harmonic warning <LO:24000000,IF:12000000> by IF range: "
                            "(11980000.0, 12020000.0)"),
    (24000000, 24000000, 0, "Harmonic warning <LO:24000000,IF:24000000> by IF range: "
                            "(23980000.0, 24020000.0)"),
    (-8, -1, -20000, "Harmonic warning <LO:-8,IF:-1> by IF range: (-1.0, -1.0)"),
    # Bounds below 1e-4 or from 1e16 up are written in exponent form.
    (0.0004, 5e-05, -20000, "Harmonic warning <LO:0,IF:0> by IF range: (5e-05, 5e-05)"),
    (8e16, 1e16, -20000, "Harmonic warning <LO:80000000000000000,IF:10000000000000000> by IF "
                         "range: (1e+16, 1e+16)"),
    # IF 30000 lies in the LO/8 and the LO/4 window; LO/8 is tested first.
    (160000, 30000, 0, "Harmonic warning <LO:160000,IF:30000> by IF range: (0.0, 40000.0)"),
])
def test_harmonic_hits(converter, log, lo, if_, bw, msg):
    ret = converter.getHarmonic(lo, if_, bw)
    assert ret.RetCode is RetCode.OK
    assert (ret.RetMsg, ret.RetData) == (msg, True)
    assert log() == [("Device", "WARNING", msg)]


@pytest.mark.parametrize("lo, if_, bw", [(24000000, 4000000, 100000),
                                         (24000000, 3120001, 100000),
                                         (24000000, 3120000.0000000005, 100000),
                                         (25000000, 3000000, 100000)])
def test_harmonic_misses(converter, log, lo, if_, bw):
    ret = converter.getHarmonic(freq_ud=lo, freq_if=if_, bandwidth=bw)
    assert ret.RetCode is RetCode.OK
    assert (ret.RetMsg, ret.RetData) == ("", False)
    assert log() == []


def test_harmonic_refuses_text(converter):
    with pytest.raises(TypeError):
        converter.getHarmonic("24000000", 3000000, 100000)


def test_get_ud_freq(converter, transport):
    ret = converter.getUDFreq()
    assert transport.sent == ["GET_LO_FREQ"] and ret.RetCode is RetCode.OK
    assert list(ret.RetData.items()) == [("UDFreq", 24000000.0), ("RFFreq", 0), ("IFFreq", 0)]
    assert type(ret.RetData["UDFreq"]) is float and type(ret.RetData["RFFreq"]) is int
    transport.answers["GET_LO_FREQ"] = " 24000000500\r\n"
    assert converter.getUDFreq().RetData["UDFreq"] == 24000000.5
    transport.answers["GET_LO_FREQ"] = ""
    assert converter.getUDFreq().RetData == {"UDFreq": 0, "RFFreq": 0, "IFFreq": 0}


def test_get_ud_freq_reads_the_module_enumeration_at_call_time(converter, monkeypatch):
    import enum
    from orvocore.qeldev import DevConverter as D
    # Aliases named like the usual members: the keys are the members' own names.
    renamed = enum.Enum("UDFreq", [("U", 0), ("R", 1), ("I", 2),
                                   ("UDFreq", 0), ("RFFreq", 1), ("IFFreq", 2)])
    converter.getUDFreq()
    monkeypatch.setattr(D, "UDFreq", renamed)
    assert list(converter.getUDFreq().RetData.items()) == [("U", 24000000.0), ("R", 0), ("I", 0)]
    monkeypatch.undo()
    assert list(converter.getUDFreq().RetData) == ["UDFreq", "RFFreq", "IFFreq"]


def test_get_ud_freq_returns_a_failed_record_unchanged(converter, transport, failure, log):
    record = failure()
    transport.answers["GET_LO_FREQ"] = record
    assert converter.getUDFreq() is record and log() == []


@pytest.mark.parametrize("answer", ["abc", "1.5", 24000000000, None,
                                    RuntimeError("link down")])
def test_get_ud_freq_guards_every_error(converter, transport, caplog, log, answer):
    transport.answers["GET_LO_FREQ"] = answer
    ret = converter.getUDFreq()
    assert ret.RetCode is RetCode.ERROR_CMD
    assert (ret.RetMsg, ret.RetData) == ("Exception", None)
    assert log() == [("Device", "ERROR", "Exception")]
    assert caplog.records[0].exc_info is not None


def test_get_ud_freq_lets_interrupts_through(converter, transport):
    transport.answers["GET_LO_FREQ"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        converter.getUDFreq()


def test_injection_lo(converter, transport, log):
    ret = converter.getInjectionLO(28000000, 2000000)
    assert ret.RetCode is RetCode.OK
    assert list(ret.RetData.items()) == [("LSI", 26000000.0), ("HSI", 30000000.0)]
    assert all(type(v) is float for v in ret.RetData.values())
    assert converter.getInjectionLO(freq_if=0.5, freq_rf=1).RetData == {"LSI": 0.5, "HSI": 1.5}
    assert transport.sent == [] and log() == []
    with pytest.raises(TypeError):
        converter.getInjectionLO("28000000", 2000000)


@pytest.mark.parametrize("args", [(28000000, 2000000, 100000), ("a", None, [])])
def test_recommend_lo_is_retired(converter, transport, log, args):
    ret = converter.getRecommendLO(*args)
    assert ret.RetCode is RetCode.ERROR_METHOD_NOT_SUPPORT
    assert ret.RetMsg == "getRecommendLO is deprecated"
    assert transport.sent == [] and log() == []
    with pytest.raises(TypeError):
        converter.getRecommendLO(1, 2)


@pytest.mark.parametrize("call", [
    lambda c: c.setUDFreq(), lambda c: c.setUDFreq(1, 2, 3, 4, False, 6),
    lambda c: c.setUDFreq(1, freq=2), lambda c: c.getHarmonic(1, 2),
    lambda c: c._sendUDFreqCmd(1, 2), lambda c: c.getUDFreq(1),
])
def test_argument_errors(converter, transport, call):
    with pytest.raises(TypeError):
        call(converter)
    assert transport.sent == []


def test_keywords_reach_the_parameters(converter, transport):
    ret = converter.setUDFreq(forceSend=False, bandwidth=100000, freq_if=3000000,
                              freq_rf=27000000, freq_ud=24000000)
    assert ret.RetCode is RetCode.WARNING_HARMONIC
    assert transport.sent == ["SET_LO_FREQ 24000000000"]


@pytest.mark.parametrize("call, sent", [
    (lambda c: c._sendUDFreqCmd(freq_ud=2, freq_rf=1, freq_if=1, forceSend=True),
     ["SET_LO_FREQ 2000"]),
    (lambda c: c.getRecommendLO(bandwidth=1, freq_if=2, freq_rf=3), []),
    (lambda c: c._transformFWState(value=17), []),
    (lambda c: c._convertUDState(state="17"), []),
    (lambda c: c.getUDState(returnIntState=True, item=PellState.SYSTEM), ["GET_SYS_STATUS"]),
])
def test_other_parameters_go_by_their_names(converter, transport, call, sent):
    call(converter)
    assert transport.sent == sent
