"""Frequency and state queries: the command's record unchanged, one debug line on success."""
import logging

import pytest

from orvocore.QelPublic import RetCode
from orvocore.QelUtils import RetType

FREQUENCY_QUERIES = [
    ("getLoFreq", "GET_LO_FREQ", "Get lo frequency: %s kHz"),
    ("getRfFreq", "GET_RF_FREQ", "Get RF frequency: %s kHz"),
]

STATE_QUERIES = [
    ("getLoStatus", "GET_LO_STATUS", "LO status: ", ["LO_UNLOCKED", "LO_LOCKED"]),
    ("getRefSource", "GET_REF_CONFIG", "Get reference source: ",
     ["INTERNAL", "EXTERNAL_10M", "EXTERNAL_100M"]),
    ("getTRx", "TDD?", "Get TRx: ", ["STANDBY", "TX", "RX", "SLEEP"]),
]


@pytest.mark.parametrize("name, keyword, fmt", FREQUENCY_QUERIES)
def test_frequency_query_logs_the_answer_and_returns_the_record(box, transport, caplog, name,
                                                                keyword, fmt):
    record = RetType(data="22000000")
    transport.answers[keyword] = record
    assert getattr(box, name)() is record
    assert transport.sent == [keyword]
    (line,) = caplog.records
    assert (line.levelname, line.msg, line.args) == ("DEBUG", fmt, ("22000000",))
    assert line.getMessage() == fmt % "22000000"


@pytest.mark.parametrize("name, keyword, prefix, members", STATE_QUERIES)
def test_state_query_names_every_member(box, transport, log, name, keyword, prefix, members):
    for value, member in enumerate(members):
        transport.answers[keyword] = str(value)
        ret = getattr(box, name)()
        assert ret.RetCode is RetCode.OK and ret.RetData == str(value)
        assert log()[-1] == ("Device", "DEBUG", prefix + member)
    assert transport.sent == [keyword] * len(members)


@pytest.mark.parametrize("answer", [" 1 ", "+1", "1\r\n", "\t01", 1, True])
def test_state_answer_may_have_blanks_a_sign_or_be_an_integer(box, transport, log, answer):
    transport.answers["GET_LO_STATUS"] = answer
    assert box.getLoStatus().RetData == answer
    assert log() == [("Device", "DEBUG", "LO status: LO_LOCKED")]


@pytest.mark.parametrize("name, keyword, bad", [
    ("getLoStatus", "GET_LO_STATUS", "2"), ("getRefSource", "GET_REF_CONFIG", "3"),
    ("getTRx", "TDD?", "4"), ("getTRx", "TDD?", "-1"),
])
def test_answer_naming_no_member_is_an_error(box, transport, log, name, keyword, bad):
    transport.answers[keyword] = bad
    with pytest.raises(ValueError):
        getattr(box, name)()
    assert log() == []


@pytest.mark.parametrize("answer, error", [
    ("", ValueError), ("1.0", ValueError), ("one", ValueError), ("1 2", ValueError),
    ("\ud800", ValueError), (None, TypeError), (1.0, TypeError),
])
def test_unreadable_answer_is_an_error_even_with_debug_off(box, transport, caplog, answer, error):
    caplog.set_level(logging.INFO)
    transport.answers["TDD?"] = answer
    with pytest.raises(error):
        box.getTRx()
    assert caplog.records == []


@pytest.mark.parametrize("name, keyword", [(n, k) for n, k, _ in FREQUENCY_QUERIES] +
                         [(n, k) for n, k, _, _ in STATE_QUERIES])
def test_failed_query_returns_its_record_and_logs_nothing(box, failed, log, name, keyword):
    record = failed(keyword)
    assert getattr(box, name)() is record
    assert log() == []


def test_queries_log_through_the_objects_own_logger(box, transport, caplog):
    box._logger = logging.getLogger("host.box")
    transport.answers["TDD?"] = "1"
    box.getTRx()
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("host.box", "Get TRx: TX")]
