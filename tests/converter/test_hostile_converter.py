"""Hostile input to the converter driver: host objects that change what the C++ is reading,
containers that hold themselves, and device answers or names with lone surrogates. Each gives
a Python error or a result record, never a crash or a C++ cast error."""
import pytest

from orvocore.QelPublic import PellState, RetCode


class EmptiesOnAnd:
    """An element whose `&` empties the list being decoded (and frees its storage)."""

    def __init__(self, victim):
        self.victim = victim

    def __and__(self, other):
        self.victim.clear()
        return 0


class EmptiesOnStr:
    """A value whose text form empties the container it is printed from."""

    def __init__(self, victim):
        self.victim = victim

    def __str__(self):
        self.victim.clear()
        return "emptied"


def test_decoding_a_list_whose_element_empties_it(converter):
    victim = []
    evil = EmptiesOnAnd(victim)
    victim.extend([evil] + [0] * 99)
    result = converter._transformFWState(victim)
    # As the host's own loop over the list: emptied under the loop, it has nothing more to give.
    assert isinstance(result, list) and len(result) == 1 and result[0] is evil


def test_decoding_a_list_whose_element_raises_passes_the_error():
    from orvocore.qeldev.DevConverter import UDConverter

    class Broken:
        def __and__(self, other):
            raise ZeroDivisionError("from the element")

    with pytest.raises(ZeroDivisionError):
        UDConverter._transformFWState(None, [0, Broken(), 0])


def limit_log(log):
    return [m for name, level, m in log() if m.startswith("UDC freq capability range: ")]


@pytest.mark.parametrize("build, expected", [
    # A container met again inside itself prints as the host's str() prints it.
    (lambda d: d.__setitem__("self", d), "'self': {...}"),
    (lambda d: d.__setitem__("loop", [1, [2]]) or d["loop"][1].append(d["loop"]),
     "'loop': [1, [2, [...]]]"),
    (lambda d: d.__setitem__("pair", [d, d]), "'pair': [{...}, {...}]"),
    # Values whose text form empties what is being printed: printed from a snapshot.
    (lambda d: d.__setitem__("evil", EmptiesOnStr(d)), "'evil': emptied"),
    (lambda d: d.__setitem__("list", [EmptiesOnStr(None), 1, 2]) or
     setattr(d["list"][0], "victim", d["list"]), "'list': [emptied, 1, 2]"),
])
def test_log_of_containers_that_hold_themselves_or_change(converter, log, build, expected):
    build(converter._ud_limit_dict)
    assert converter.getUDFreqLimit().RetCode is RetCode.OK
    lines = limit_log(log)
    assert len(lines) == 1 and expected in lines[0]


def test_recursive_container_prints_like_the_host(converter, log):
    limits = converter._ud_limit_dict
    limits["self"] = limits
    converter.getUDFreqLimit()
    assert limit_log(log) == ["UDC freq capability range: " + str(limits)]


SURROGATES = ["\udcff", "1\udc80", "\ud800", "0\ud800\udcff"]


@pytest.mark.parametrize("text", SURROGATES)
class TestSurrogateAnswers:
    def test_state_answer_is_a_value_error(self, converter, transport, text):
        transport.answers["GET_ALL_STATUS"] = "0,%s,0" % text
        with pytest.raises(ValueError):
            converter.getUDState()
        transport.answers["GET_SYS_STATUS"] = text
        with pytest.raises(ValueError):
            converter.getUDState(PellState.SYSTEM)

    def test_frequency_answers(self, converter, transport, text):
        transport.answers["GET_LO_CAPABILITY"] = "1000,%s" % text
        with pytest.raises(ValueError):
            converter.getUDFreqLimit()
        transport.answers["GET_LO_FREQ"] = text
        ret = converter.getUDFreq()  # guarded as a whole
        assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_CMD, "Exception")
        transport.answers["SET_LO_FREQ"] = text
        with pytest.raises(ValueError):
            converter.setUDFreq(24000000, 26000000, 2000000)

    def test_text_answers_are_kept_unchanged(self, make_converter, transport, log, text):
        transport.answers["GET_HW_VER"] = "HW-" + text
        transport.answers["SET_LO_FREQ"] = ["0"]
        converter = make_converter(sn="SN-" + text)
        assert converter.setUDFreq(24000000, 26000000, 2000000).RetCode is RetCode.OK
        assert ("Device", "INFO", "[SN-%s] Set freq to FW: 0" % text) in log()


def test_serial_number_and_versions_with_surrogates_reach_the_log(make_converter, transport, log):
    transport.answers["GET_HW_VER"] = "HW-\udcff"
    make_converter()
    assert ("Device", "INFO", "DEV_PELL: HW-\udcff, FW: 1.2.3") in log()
