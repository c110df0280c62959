"""Reference source change with its confirmation wait, and the internal reference output."""
import math
from fractions import Fraction

import pytest

from orvocore.QelPublic import RetCode, UD_REF
from orvocore.qeldev import DevConverter as D


def infos(log):
    return [m for _, level, m in log() if level == "INFO"]


@pytest.fixture
def sleeps(monkeypatch):
    """Replaces the module's sleep: the wait runs at once and the sleeps are recorded."""
    calls = []
    monkeypatch.setattr(D, "sleep", calls.append)
    return calls


@pytest.fixture
def ref_converter(converter, transport):
    transport.answers.update({"SET_REF_CONFIG": "0", "GET_REF_CONFIG": "0"})
    return converter


# --- _setRefConfig ----------------------------------------------------------------------------

def test_set_ref_config_sends_one_line_with_an_integer_answer(ref_converter, transport):
    transport.answers["SET_REF_CONFIG"] = " 7 "
    ret = ref_converter._setRefConfig(UD_REF.EXTERNAL, 3)
    assert transport.sent == ["SET_REF_CONFIG 3"]
    assert ret.RetCode is RetCode.OK and ret.RetData == 7  # read as RSP_INT


def test_set_ref_config_returns_a_failed_record_unchanged(ref_converter, transport, failure):
    record = failure()
    transport.answers["SET_REF_CONFIG"] = record
    assert ref_converter._setRefConfig(source=UD_REF.INTERNAL, type_idx=0) is record


@pytest.mark.parametrize("index, error", [
    (5, ValueError), (-1, ValueError), (2 ** 70, ValueError), ("3", TypeError),
    ("3\r\nRESET", TypeError), (3.0, TypeError), (None, TypeError),
    (D._Ref_Type.EXTERNAL_IN_10M, TypeError),
])
def test_set_ref_config_takes_only_an_index_0_to_4(ref_converter, transport, index, error):
    with pytest.raises(error):
        ref_converter._setRefConfig(UD_REF.INTERNAL, index)
    assert transport.sent == []


# --- setRefSource without a wait --------------------------------------------------------------

@pytest.mark.parametrize("source, freq, line, stored", [
    (UD_REF.INTERNAL, 10000, "SET_REF_CONFIG 0", None),
    (UD_REF.INTERNAL, 12345, "SET_REF_CONFIG 0", None),
    (UD_REF.EXTERNAL, 10000, "SET_REF_CONFIG 3", 10000),
    (1, 10000.0, "SET_REF_CONFIG 3", 10000.0),
    (0, 0, "SET_REF_CONFIG 0", None),
])
def test_set_ref_source_sends_the_index(ref_converter, transport, log, sleeps, source, freq,
                                        line, stored):
    ref_converter._ref_external["freq"] = -1
    ret = ref_converter.setRefSource(source, freq)
    assert ret.RetCode is RetCode.OK and ret.RetMsg == "" and ret.RetData is None
    assert transport.sent == [line] and sleeps == []
    member = UD_REF(source)
    assert infos(log) == ["Setting reference source to %s: %dkHz" % (
        "UD_REF." + member.name, freq)]
    assert ref_converter._ref_external["freq"] == (-1 if stored is None else stored)
    assert type(ref_converter._ref_external["freq"]) is type(-1 if stored is None else stored)
    # Neither the stored source nor the output flag is touched.
    assert ref_converter._ref["source"] is UD_REF.INTERNAL
    assert ref_converter._ref_internal["output"] is False


@pytest.mark.parametrize("freq, logged", [(0, "0"), (100000, "100000"), (10000.7, "10000"),
                                          (-2.5, "-2"), (math.inf, "inf"),
                                          (Fraction(20001, 2), "10000"), (10 ** 30, str(10 ** 30))])
def test_set_ref_source_refuses_an_unsupported_external_frequency(ref_converter, transport, log,
                                                                  freq, logged):
    ret = ref_converter.setRefSource(UD_REF.EXTERNAL, ext_ref_freq=freq)
    assert ret.RetCode is RetCode.ERROR_FREQ_RANGE
    assert ret.RetMsg == "EXTERNAL reference source freq is not supported!"
    assert infos(log) == ["Setting reference source to UD_REF.EXTERNAL: %skHz" % logged]
    assert transport.sent == [] and ref_converter._ref_external["freq"] == 10000


def test_failed_command_is_returned_and_the_frequency_stays_stored(ref_converter, transport,
                                                                   failure, sleeps):
    record = failure()
    transport.answers["SET_REF_CONFIG"] = record
    ref_converter._ref_external["freq"] = -1
    assert ref_converter.setRefSource(UD_REF.EXTERNAL, 10000, timeout=3) is record
    assert transport.sent == ["SET_REF_CONFIG 3"] and sleeps == []
    assert ref_converter._ref_external["freq"] == 10000


@pytest.mark.parametrize("kwargs, error", [
    (dict(source=2), ValueError), (dict(source="EXTERNAL"), TypeError),
    (dict(source=UD_REF.EXTERNAL, ext_ref_freq="10000"), TypeError),
    (dict(source=UD_REF.EXTERNAL, ext_ref_freq=10000, timeout="1"), TypeError),
    (dict(source=UD_REF.EXTERNAL, ext_ref_freq=10000, timeout=math.nan), ValueError),
    (dict(source=UD_REF.INTERNAL, timeout=-math.nan), ValueError),
])
def test_bad_arguments_are_refused_before_anything_is_logged_or_sent(ref_converter, transport,
                                                                     log, kwargs, error):
    with pytest.raises(error):
        ref_converter.setRefSource(**kwargs)
    assert transport.sent == [] and log() == []


# --- the confirmation wait --------------------------------------------------------------------

@pytest.mark.parametrize("timeout, n_sleeps, elapsed", [
    (0.3, 1, "0.3"), (0.5, 2, "0.6"), (0.6, 2, "0.6"), (0.9, 4, "1.2"), (1, 4, "1.2"),
    (1.2, 4, "1.2"), (1.5, 5, "1.5"), (2, 7, "2.1"), (3, 10, "3.0"), (3.0, 10, "3.0"),
    (5, 17, "5.1"), (10, 34, "10.2"), (-1, 0, "0.0"), (0.1, 1, "0.3"),
])
def test_wait_times_out_after_a_decimal_sum_of_sleeps(ref_converter, transport, log, sleeps,
                                                      timeout, n_sleeps, elapsed):
    transport.answers["GET_REF_STATUS"] = "0"  # still internal
    ret = ref_converter.setRefSource(UD_REF.EXTERNAL, 10000, timeout)
    assert ret.RetCode is RetCode.ERROR_REF_CHANGE
    assert ret.RetMsg == "Reference source changing timeout for %ss" % elapsed
    assert sleeps == [0.3] * n_sleeps
    assert transport.sent == ["SET_REF_CONFIG 3"] + ["GET_REF_STATUS"] * (n_sleeps + 1)
    assert len(infos(log)) == 1


@pytest.mark.parametrize("answers, timeout, n_sleeps", [
    (["1", "1"], 5, 1),
    (["1", "1"], 0.1, 1),
    (["1", "0", "1", "1"], 5, 3),
    (["0", "1", "16", "1", "1"], math.inf, 4),
    (["1", "FAIL", "1", "1"], 5, 3),
])
def test_two_consecutive_good_answers_confirm(ref_converter, transport, failure, log, sleeps,
                                              answers, timeout, n_sleeps):
    # "16" is the firmware's code for internal: it breaks a run like "0" does.
    transport.answers["GET_REF_STATUS"] = [failure() if a == "FAIL" else a for a in answers]
    ret = ref_converter.setRefSource(UD_REF.EXTERNAL, 10000, timeout)
    assert ret.RetCode is RetCode.OK and ret.RetMsg == "" and ret.RetData is None
    assert sleeps == [0.3] * n_sleeps
    assert transport.keywords.count("GET_REF_STATUS") == n_sleeps + 1
    assert infos(log)[-1] == "Reference source changed to UD_REF.EXTERNAL successfully"
    assert ref_converter._ref["source"] is UD_REF.INTERNAL


@pytest.mark.parametrize("answers, elapsed", [(["1", "0"], "0.3"), (["1", "FAIL"], "0.3")])
def test_a_broken_run_times_out(ref_converter, transport, failure, sleeps, answers, elapsed):
    transport.answers["GET_REF_STATUS"] = [failure() if a == "FAIL" else a for a in answers]
    ret = ref_converter.setRefSource(UD_REF.EXTERNAL, 10000, 0.1)
    assert ret.RetCode is RetCode.ERROR_REF_CHANGE
    assert ret.RetMsg == "Reference source changing timeout for %ss" % elapsed


def test_negative_timeout_times_out_even_on_a_confirming_answer(ref_converter, transport, sleeps):
    transport.answers["GET_REF_STATUS"] = "1"
    ret = ref_converter.setRefSource(UD_REF.EXTERNAL, 10000, -0.5)
    assert ret.RetMsg == "Reference source changing timeout for 0.0s"
    assert transport.keywords == ["SET_REF_CONFIG", "GET_REF_STATUS"] and sleeps == []


def test_internal_source_is_confirmed_through_the_firmware_code(ref_converter, transport, sleeps):
    transport.answers["GET_REF_STATUS"] = ["16", " 0 "]
    assert ref_converter.setRefSource(0, timeout=1).RetCode is RetCode.OK
    assert transport.sent == ["SET_REF_CONFIG 0", "GET_REF_STATUS", "GET_REF_STATUS"]


@pytest.mark.parametrize("answer, error", [("17", ValueError), ("x", ValueError),
                                           ("0,1", ValueError)])
def test_undecodable_status_ends_the_wait_with_its_error(ref_converter, transport, sleeps,
                                                         answer, error):
    transport.answers["GET_REF_STATUS"] = ["1", answer]
    with pytest.raises(error):
        ref_converter.setRefSource(UD_REF.EXTERNAL, 10000, 5)
    assert len(sleeps) == 1


def test_wait_uses_the_sleep_the_module_holds_at_the_time(ref_converter, transport, monkeypatch):
    transport.answers["GET_REF_STATUS"] = "0"
    first, second = [], []
    monkeypatch.setattr(D, "sleep", first.append)
    ref_converter.setRefSource(UD_REF.EXTERNAL, 10000, 0.3)
    monkeypatch.setattr(D, "sleep", second.append)
    ref_converter.setRefSource(UD_REF.EXTERNAL, 10000, 0.3)
    assert first == second == [0.3]


# --- getOutputReference -----------------------------------------------------------------------

def test_output_query_on_an_external_source_reads_no_config(ref_converter, transport, log):
    transport.answers["GET_REF_STATUS"] = "1"
    ret = ref_converter.getOutputReference()
    assert ret.RetCode is RetCode.OK and ret.RetData is False
    assert transport.sent == ["GET_REF_STATUS"]
    assert ref_converter._ref["source"] is UD_REF.EXTERNAL
    assert infos(log) == ["Get reference source: UD_REF.EXTERNAL"]
    assert ref_converter._ref_internal["output"] is False


@pytest.mark.parametrize("config, output, freq, lines", [
    ("0", False, -1, []),
    ("1", True, 10000, ["Internal reference source output: 10000kHz"]),
    ("2", True, 100000, ["Internal reference source output: 100000kHz"]),
])
def test_output_query_reads_the_config(ref_converter, transport, log, config, output, freq,
                                       lines):
    transport.answers["GET_REF_CONFIG"] = config
    ref_converter._ref_internal.update(output=not output, freq=-1)
    ret = ref_converter.getOutputReference()
    assert ret.RetCode is RetCode.OK and ret.RetData is output
    assert transport.sent == ["GET_REF_STATUS", "GET_REF_CONFIG"]
    assert ref_converter._ref_internal["output"] is output
    assert ref_converter._ref_internal["freq"] == freq
    assert infos(log) == ["Get reference source: UD_REF.INTERNAL"] + lines


def test_output_query_ignores_a_failed_state_query(ref_converter, transport, failure):
    transport.answers["GET_REF_STATUS"] = failure()
    ref_converter._ref["source"] = UD_REF.EXTERNAL
    assert ref_converter.getOutputReference().RetData is False
    assert transport.sent == ["GET_REF_STATUS"]


def test_output_query_returns_a_failed_config_query(ref_converter, transport, failure):
    record = failure()
    transport.answers["GET_REF_CONFIG"] = record
    assert ref_converter.getOutputReference() is record
    assert ref_converter._ref_internal["output"] is False


def test_output_query_lets_an_unknown_config_through(ref_converter, transport):
    transport.answers["GET_REF_CONFIG"] = "9"
    with pytest.raises(ValueError):
        ref_converter.getOutputReference()


# --- setOutputReference -----------------------------------------------------------------------

def test_no_output_from_an_external_source(ref_converter, transport, log):
    # Decided on the stored source: the device may have switched back since.
    ref_converter._ref["source"] = UD_REF.EXTERNAL
    transport.answers["GET_REF_STATUS"] = "0"
    ret = ref_converter.setOutputReference(True, 10000)
    assert ret.RetCode is RetCode.ERROR_UD_STATE
    assert ret.RetMsg == "Not allow output from external reference source."
    assert transport.sent == [] and log() == []
    assert ref_converter._ref_internal == {"output": False, "supported_freq": [10000, 100000],
                                           "freq": 10000}


@pytest.mark.parametrize("output, freq, line, stored_output, stored_freq, lines", [
    (True, 100000, "SET_REF_CONFIG 2", True, 100000,
     ["Turn ON internal reference source output", "Setting reference source output: 100000 kHz"]),
    (1, 10000.0, "SET_REF_CONFIG 1", True, 10000.0,
     ["Turn ON internal reference source output", "Setting reference source output: 10000 kHz"]),
    (False, 100000, "SET_REF_CONFIG 0", False, -1, ["Turn OFF internal reference source output"]),
    ("", 7, "SET_REF_CONFIG 0", False, -1, ["Turn OFF internal reference source output"]),
])
def test_set_output(ref_converter, transport, log, output, freq, line, stored_output,
                    stored_freq, lines):
    transport.answers["SET_REF_CONFIG"] = "5"
    ref_converter._ref_internal.update(output=not stored_output, freq=-1)
    ret = ref_converter.setOutputReference(output=output, ref_freq=freq)
    assert ret.RetCode is RetCode.OK and ret.RetData is None and ret.RetMsg == ""
    assert transport.sent == [line]
    assert ref_converter._ref_internal["output"] is stored_output
    assert ref_converter._ref_internal["freq"] == stored_freq
    assert type(ref_converter._ref_internal["freq"]) is type(stored_freq)
    assert infos(log) == lines


def test_set_output_refuses_an_unsupported_frequency(ref_converter, transport, log):
    ret = ref_converter.setOutputReference(True)
    assert ret.RetCode is RetCode.ERROR_FREQ_RANGE
    assert ret.RetMsg == "INTERNAL reference source freq is not supported!"
    assert infos(log) == ["Turn ON internal reference source output",
                          "Setting reference source output: 0 kHz"]
    assert transport.sent == [] and ref_converter._ref_internal["output"] is False


def test_set_output_keeps_what_it_stored_when_the_command_fails(ref_converter, transport,
                                                                failure):
    record = failure()
    transport.answers["SET_REF_CONFIG"] = record
    assert ref_converter.setOutputReference(True, 10000) is record
    assert ref_converter._ref_internal["output"] is True


def test_set_output_refuses_a_frequency_that_is_no_number(ref_converter, transport):
    with pytest.raises(TypeError):
        ref_converter.setOutputReference(True, "10000")
    assert transport.sent == []


def test_set_output_reads_the_frequency_only_to_turn_the_output_on(ref_converter, transport):
    # Off sends index 0 whatever frequency came with it.
    assert ref_converter.setOutputReference(False, None).RetCode is RetCode.OK
    assert transport.sent == ["SET_REF_CONFIG 0"]
    ref_converter._ref["source"] = UD_REF.EXTERNAL
    assert ref_converter.setOutputReference(True, "10000").RetCode is RetCode.ERROR_UD_STATE
    assert transport.sent == ["SET_REF_CONFIG 0"]
