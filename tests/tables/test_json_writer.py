"""The beam table file's text is the host's json.dumps(indent=2, ensure_ascii=False) text for
every value, whether written natively or by the host, and a value the host cannot write fails
with the host's own error."""
import collections
import enum
import json
import logging

import pytest

from orvocore.QelPublic import RetCode


class Colour(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    LOW = 3


class Mode(str, enum.Enum):
    TX = "tx"


class LoudInt(int):
    def __repr__(self):
        return "loud"

    __str__ = __repr__


class LoudFloat(float):
    def __repr__(self):
        return "loud"


class LoudStr(str):
    pass


class ReversedDict(dict):
    def items(self):
        return reversed(list(super().items()))


class ShortList(list):
    def __iter__(self):
        return iter(list.__iter__(self).__next__() for _ in range(1))


def nested(depth):
    value = "end"
    for level in range(depth):
        value = [value] if level % 2 else {"k": value}
    return value


FLOATS = [0.1, 100.0, -0.0, 0.0, 1e-05, 0.0001, 1e16, 1e+16 - 2, 123456789012345.6, 1e22, 5e-324,
          1.7976931348623157e308, 0.30000000000000004, -1.5e-07, 2.5, 9007199254740993.0, 1 / 3]
INTS = [0, -1, 2 ** 63 - 1, 2 ** 63, -2 ** 63, -2 ** 63 - 1, 2 ** 70, -10 ** 40, 10 ** 4000]
TEXTS = ["", "Ünï", "中文", "\U0001f600", "\u2028\u2029", "\x7f\x80\xff", "\uffff",
         "".join(chr(c) for c in range(0x20)), 'q"u\\o/te', "tab\there\r\n"]

WRITTEN = [
    pytest.param(FLOATS, id="floats"),
    pytest.param([float("nan"), float("inf"), float("-inf")], id="nan-inf"),
    pytest.param(INTS, id="ints"),
    pytest.param([True, False, None, 0, 1], id="bools-none"),
    pytest.param([[], {}, [[]], {"a": {}}, (), [(), [{}]], ("t", 1)], id="empties-tuples"),
    pytest.param({t: t for t in TEXTS}, id="texts"),
    pytest.param({1: "i", -5: "n", 2 ** 70: "big", 1.5: "f", -0.0: "z", 1e16: "e",
                  float("nan"): "nan", float("inf"): "inf", float("-inf"): "-inf", True: "t",
                  False: "f", None: "n", "1": "s"}, id="keys"),
    pytest.param({Level.LOW: Level.LOW, "v": [Level.LOW]}, id="int-enum"),
    pytest.param({Mode.TX: Mode.TX}, id="str-enum"),
    pytest.param({LoudInt(7): LoudInt(8), "f": LoudFloat(0.5), LoudStr("k"): LoudStr("v")},
                 id="subclasses"),
    pytest.param(collections.OrderedDict(b=1, a=[2]), id="ordered-dict"),
    pytest.param({"d": ReversedDict(x=1, y=2)}, id="dict-own-items"),
    pytest.param({"l": ShortList([1, 2, 3])}, id="list-own-iter"),
    pytest.param("top-level text", id="top-text"),
    pytest.param(-12.5, id="top-float"),
    pytest.param(nested(150), id="nested-150"),
    pytest.param(nested(400), id="nested-400"),
]


def host_text(value):
    return json.dumps(value, indent=2, ensure_ascii=False).encode("utf-8")


@pytest.fixture
def save(beam_manager, beam_file, caplog):
    """save(value) -> (result, the file's bytes, the error logged or None)."""
    m, _ = beam_manager()
    caplog.set_level(logging.DEBUG)

    def run(value):
        caplog.clear()
        ret = m._saveToBeamTableFile(new_table=value)
        errors = [r.exc_info[1] for r in caplog.records if r.exc_info]
        return ret, beam_file().read_bytes(), (errors[0] if errors else None)
    return run


@pytest.mark.parametrize("value", WRITTEN)
def test_saved_text_is_the_host_text(save, value):
    ret, data, error = save(value)
    assert (ret.RetCode, error) == (RetCode.OK, None)
    assert data == host_text(value)


def circular_list():
    value = [1]
    value.append({"again": value})
    return value


def circular_dict():
    value = {}
    value["self"] = [value]
    return value


@pytest.mark.parametrize("value", [
    pytest.param(circular_list(), id="circular-list"),
    pytest.param(circular_dict(), id="circular-dict"),
    pytest.param({"c": Colour.RED}, id="plain-enum"),
    pytest.param([1, object()], id="object"),
    pytest.param({"s": {1, 2}}, id="set"),
    pytest.param({(1, 2): "tuple key"}, id="tuple-key"),
    pytest.param({Colour.RED: 1}, id="enum-key"),
    pytest.param([10 ** 5000], id="int-past-digit-limit"),
    pytest.param({"lone": "a\ud800b"}, id="lone-surrogate"),
    pytest.param(["\ud83d\ude00 as two"], id="surrogate-pair"),
    pytest.param({"x\udcff": 1}, id="surrogate-key"),
])
def test_unwritable_value_fails_with_the_host_error(save, value):
    _, before, _ = save({"kept": 1})
    with pytest.raises(Exception) as expected:
        host_text(value)
    ret, data, error = save(value)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM_FILE, "BeamFile saving exception")
    assert (type(error), str(error)) == (expected.type, str(expected.value))
    assert data == before


def test_very_deep_value_is_saved_or_refused_as_the_host_does(save):
    # Whether the host's json can write this depth depends on the Python version.
    value = nested(5000)
    _, before, _ = save({"kept": 1})
    try:
        expected = host_text(value)
    except Exception as host_error:  # noqa: BLE001 - any host error, compared below
        ret, data, error = save(value)
        assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_BEAM_FILE, "BeamFile saving exception")
        assert (type(error), str(error)) == (type(host_error), str(host_error))
        assert data == before
    else:
        ret, data, error = save(value)
        assert (ret.RetCode, error) == (RetCode.OK, None)
        assert data == expected


def test_loaded_file_is_rewritten_as_the_host_writes_it(beam_manager, beam_file):
    m, _ = beam_manager(load=False)
    beam_file().parent.mkdir()
    beam_file().write_text(
        '{"VERSION": "v2.0.0", "TX": {}, "RX": {}, "x": [NaN, Infinity, -Infinity, 1e400, -0.0, '
        '1E5, 12345678901234567890123, 0.1e1, "\\u00e4\\ud83d\\ude00\\u0000\\u001f\\"\\\\/", '
        '{"\\n": {}, "": []}, true, null]}', encoding="utf-8")
    assert m._load(28.0).RetCode is RetCode.OK
    assert beam_file().read_bytes() == host_text(m._BeamTable)
    assert "Infinity" in beam_file().read_text()
