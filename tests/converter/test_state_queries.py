"""Frequency capability and range queries, state queries and firmware state decoding."""
import pytest

from orvocore.QelPublic import PELL_SYS, PellState, RetCode, UD_PLO, UD_REF
from orvocore.QelUtils import RetType


@pytest.mark.parametrize("method, keyword, attr, debug", [
    ("getUDFreqLimit", "GET_LO_CAPABILITY", "_ud_limit_dict", "UDC freq capability range: "),
    ("getUDFreqRange", "GET_LO_RANGE", "_ud_range_dict", "Pell available freq range : "),
])
class TestFrequencyQueries:
    def test_success_stores_both_entries_and_returns_the_dict(self, converter, transport, log,
                                                              method, keyword, attr, debug):
        transport.answers[keyword] = "6000000500,30000000000"
        ret = getattr(converter, method)()
        stored = getattr(converter, attr)
        assert transport.sent == [keyword]
        assert ret.RetCode is RetCode.OK and ret.RetData is stored
        assert list(stored) == ["IFFreq", "UDFreq", "RFFreq"]
        assert stored["UDFreq"] == stored["RFFreq"] == {"min": 6000000.5, "max": 30000000.0}
        assert stored["IFFreq"] == {"min": 1000000, "max": 8000000}
        assert log()[-1] == ("Device", "DEBUG", debug +
                             "{'IFFreq': {'min': 1000000, 'max': 8000000}, "
                             "'UDFreq': {'min': 6000000.5, 'max': 30000000.0}, "
                             "'RFFreq': {'min': 6000000.5, 'max': 30000000.0}}")
        stored["UDFreq"]["min"] = 1.0
        assert stored["RFFreq"]["min"] == 6000000.5

    @pytest.mark.parametrize("answer, expected", [
        ("1000,2000,x3", None), ("1000", None), ("", None), ("1,,2", None), ("1.5,2", None),
        ("1_000,2000", None), (" 6000000000 , 30000000000 ", (6000000.0, 30000000.0)),
        ("-1000,+2000,3000", (-1.0, 2.0)),
    ])
    def test_answer_parsing(self, converter, transport, method, keyword, attr, debug,
                            answer, expected):
        before = repr(getattr(converter, attr))
        transport.answers[keyword] = answer
        if expected is None:
            with pytest.raises(ValueError):
                getattr(converter, method)()
            assert repr(getattr(converter, attr)) == before
        else:
            getattr(converter, method)()
            assert getattr(converter, attr)["RFFreq"] == dict(zip(("min", "max"), expected))

    def test_answer_that_is_not_text_raises(self, converter, transport, method, keyword, attr,
                                            debug):
        transport.answers[keyword] = 6000000000
        with pytest.raises(TypeError):
            getattr(converter, method)()

    @pytest.mark.parametrize("code", [RetCode.ERROR_CMD, int(RetCode.OK)])
    def test_failed_query_returns_its_record_unchanged(self, converter, transport, log, method,
                                                       keyword, attr, debug, code):
        before = repr(getattr(converter, attr))
        record = RetType(code, data="1000,2000")
        transport.answers[keyword] = record
        assert getattr(converter, method)() is record
        assert repr(getattr(converter, attr)) == before and log() == []


@pytest.mark.parametrize("value, expected", [
    (0, 0), (15, 15), (16, 0), (17, -1), (31, -15), (32, 32), (47, 47), (48, -32), (-1, 17),
    (-17, -17),
])
def test_transform_fw_state(converter, value, expected):
    assert converter._transformFWState(value) == expected


def test_transform_fw_state_of_a_list_makes_a_new_list(converter):
    given = [0, 17, 32]
    result = converter._transformFWState(given)
    assert result == [0, -1, 32] and result is not given and given == [0, 17, 32]


@pytest.mark.parametrize("value", ["17", 1.5, None, (0, 17), [1, "x"], [[17]]])
def test_transform_fw_state_refuses_non_integers(converter, value):
    with pytest.raises(TypeError):
        converter._transformFWState(value)


@pytest.mark.parametrize("state, expected", [
    ("17", -1), (" 17 ", -1), (17, -1), ("0,17,1", [0, -1, 1]), ("3", 3),
])
def test_convert_ud_state(converter, state, expected):
    assert converter._convertUDState(state) == expected


@pytest.mark.parametrize("state", ["", "1,,2", "x", "1.0"])
def test_convert_ud_state_refuses_bad_fields(converter, state):
    with pytest.raises(ValueError):
        converter._convertUDState(state)


def test_state_all_with_members_and_integers(converter, transport, log):
    converter._ref["source"] = UD_REF.EXTERNAL
    ret = converter.getUDState()
    assert transport.sent == ["GET_ALL_STATUS"] and ret.RetCode is RetCode.OK
    assert ret.RetData == {"SYSTEM": PELL_SYS.NORMAL, "PLO_LOCK": UD_PLO.LOCK,
                           "REF_LOCK": UD_REF.INTERNAL}
    assert list(ret.RetData) == ["SYSTEM", "PLO_LOCK", "REF_LOCK"]
    assert converter._ref["source"] is UD_REF.INTERNAL
    assert log()[-1] == ("Device", "DEBUG", "UDC state: {'SYSTEM': PELL_SYS.NORMAL, "
                         "'PLO_LOCK': UD_PLO.LOCK, 'REF_LOCK': UD_REF.INTERNAL}")

    transport.answers["GET_ALL_STATUS"] = "1,1,1,9"
    ret = converter.getUDState(returnIntState=True)
    assert ret.RetData == {"SYSTEM": 1, "PLO_LOCK": 1, "REF_LOCK": 1}
    assert converter._ref["source"] is UD_REF.EXTERNAL


def test_state_item_as_the_integer_of_all_takes_one_command(converter, transport):
    converter.getUDState(PellState.ALL.value, False)
    assert transport.sent == ["GET_ALL_STATUS"]


def test_selected_states_in_flag_order(converter, transport):
    transport.answers.update({"GET_SYS_STATUS": "1", "GET_REF_STATUS": "1"})
    ret = converter.getUDState(item=PellState.REF_LOCK | PellState.SYSTEM)
    assert transport.sent == ["GET_SYS_STATUS", "GET_REF_STATUS"]
    assert list(ret.RetData.items()) == [("SYSTEM", PELL_SYS.ERROR), ("REF_LOCK", UD_REF.EXTERNAL)]
    assert converter._ref["source"] is UD_REF.EXTERNAL


def test_plo_lock_alone_leaves_the_source(converter, transport):
    converter._ref["source"] = UD_REF.EXTERNAL
    transport.answers["GET_LO_STATUS"] = "17"  # -1 after decoding: no UD_PLO member
    with pytest.raises(ValueError):
        converter.getUDState(PellState.PLO_LOCK)
    transport.answers["GET_LO_STATUS"] = "1"
    assert converter.getUDState(PellState.PLO_LOCK).RetData == {"PLO_LOCK": UD_PLO.UNLOCK}
    assert converter._ref["source"] is UD_REF.EXTERNAL


@pytest.mark.parametrize("code", [RetCode.ERROR_CMD, int(RetCode.OK)])
def test_failed_flag_query_drops_states_already_read(converter, transport, log, code):
    record = RetType(code, data="0")
    transport.answers["GET_LO_STATUS"] = record
    assert converter.getUDState(PellState.SYSTEM | PellState.PLO_LOCK) is record
    assert transport.sent == ["GET_SYS_STATUS", "GET_LO_STATUS"] and log() == []


@pytest.mark.parametrize("code", [RetCode.ERROR_CMD, int(RetCode.OK)])
def test_failed_all_status_returns_its_record(converter, transport, code):
    # Success is the OK member itself; a code merely equal to it is a failure.
    record = RetType(code, data="0,0,1")
    transport.answers["GET_ALL_STATUS"] = record
    converter._ref["source"] = UD_REF.INTERNAL
    assert converter.getUDState() is record
    assert converter._ref["source"] is UD_REF.INTERNAL


def test_selection_without_state_flags_sends_nothing(converter, transport):
    ret = converter.getUDState(0)
    assert ret.RetCode is RetCode.OK and ret.RetData == {} and transport.sent == []


@pytest.mark.parametrize("answer, error", [("0", TypeError), ("0,0", IndexError),
                                           ("0,0,5", ValueError), ("0,x,0", ValueError)])
def test_bad_all_status_answers_raise_and_keep_the_source(converter, transport, answer, error):
    converter._ref["source"] = UD_REF.EXTERNAL
    transport.answers["GET_ALL_STATUS"] = answer
    with pytest.raises(error):
        converter.getUDState()
    assert converter._ref["source"] is UD_REF.EXTERNAL


def test_ref_lock_decode_failure_keeps_the_source(converter, transport):
    transport.answers.update({"GET_SYS_STATUS": "0", "GET_REF_STATUS": "5"})
    with pytest.raises(ValueError):
        converter.getUDState(PellState.SYSTEM | PellState.REF_LOCK)
    assert converter._ref["source"] is UD_REF.INTERNAL


@pytest.mark.parametrize("item, error", [(8, ValueError), ("ALL", TypeError),
                                         (1.0, TypeError), (None, TypeError)])
def test_bad_items_raise_before_sending(converter, transport, item, error):
    with pytest.raises(error):
        converter.getUDState(item)
    assert transport.sent == []
