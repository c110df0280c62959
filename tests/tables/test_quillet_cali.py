"""The built-in per-polarisation calibration table: exact content, value types and key order."""
from orvocore.qeldev import QelTableManager as T


def _arm(comdr, eledr):
    return {"OFFSET": [0, 0, 0, 0], "COMDR": comdr, "ELEDR": eledr}


EXPECTED = {
    "VER": "3.0.0",
    "SN": "K7395M482-28",
    "FCENTER": 28,
    "DR": {
        "TX": {"HORIZON": [-9.5, 5.0], "VERTICAL": [-8.0, 7.0]},
        "RX": {"HORIZON": [-5.0, 10.0], "VERTICAL": [-6.0, 9.0]},
    },
    "BOARD_1": {
        "TC": {"TEMPADC": 37, "HORIZON": [8, 3, 2, 11], "VERTICAL": [8, 3, 2, 11]},
        "TX": {"HORIZON": _arm([-9.5, -2.0], 7.0), "VERTICAL": _arm([-8.0, -0.5], 7.5)},
        "RX": {"HORIZON": _arm([-5.0, 2.5], 4.0), "VERTICAL": _arm([-6.0, 1.5], 5.5)},
    },
}


def _differences(actual, expected, path="quillet_cali"):
    """Every place where value, type (float against int too) or dictionary key order differ."""
    if type(actual) is not type(expected):
        return ["%s: %r is %s, expected %s" % (path, actual, type(actual).__name__,
                                               type(expected).__name__)]
    if isinstance(expected, dict):
        if list(actual) != list(expected):
            return ["%s: keys %r, expected %r" % (path, list(actual), list(expected))]
        return [d for key in expected
                for d in _differences(actual[key], expected[key], "%s[%r]" % (path, key))]
    if isinstance(expected, list):
        if len(actual) != len(expected):
            return ["%s: %r, expected %r" % (path, actual, expected)]
        return [d for i, (a, e) in enumerate(zip(actual, expected))
                for d in _differences(a, e, "%s[%d]" % (path, i))]
    return [] if actual == expected else ["%s: %r, expected %r" % (path, actual, expected)]


def test_exact_content_types_and_key_order():
    assert _differences(T.quillet_cali, EXPECTED) == []

