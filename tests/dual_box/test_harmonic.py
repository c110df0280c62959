"""Harmonic check: windows around LO/8, LO/4, LO/2 and LO; nothing is sent."""
import decimal

import pytest

from orvocore.QelPublic import RetCode


def hit_message(lo, if_freq, low, high):
    return "Harmonic warning <LO:%d,IF:%d> by IF range: (%s, %s)" % (lo, if_freq, low, high)


@pytest.mark.parametrize("lo, if_freq, bw, window", [
    (22000000, 6000000, 2000000, ("3480000.0", "7520000.0")),  # LO/8 misses, LO/4 holds it
    (22000000, 730000, 2000000, ("730000.0", "4770000.0")),  # the LO/8 low bound itself
    (22000000, 4770000, 2000000, ("730000.0", "4770000.0")),  # in LO/8 and LO/4: LO/8 first
    (22000000, 22020000, 0, ("21980000.0", "22020000.0")),  # LO, its high bound
    (22000001, 2750000, 0, ("2730000.125", "2770000.125")),  # fractional bounds
    (24000000, 12000000, -20000, ("12000000.0", "12000000.0")),  # width zero: only LO/2 itself
    (22000000.9, 6000000.9, 2000000.5, ("3480000.0", "7520000.0")),  # cut on entry
])
def test_first_window_holding_the_if_is_reported(box, transport, log, lo, if_freq, bw, window):
    ret = box.checkHarmonic(lo, if_freq, bw)
    message = hit_message(int(lo), int(if_freq), *window)
    assert ret.RetCode is RetCode.OK
    assert (ret.RetMsg, ret.RetData) == (message, True)
    assert log() == [("Device", "WARNING", message)]
    assert transport.sent == []


@pytest.mark.parametrize("lo, if_freq, bw", [
    (22000000, 729999, 2000000), (22000000, 15000000, 0), (24000000, 12000001, -20000),
    (24000000, 12000000, -20001), (24000000, 3000000, -10 ** 12),
    (2 ** 62, 2 ** 59 + 1, -20000),  # IF one above LO/8: exact, not lost to double rounding
])
def test_no_window_holds_the_if(box, transport, log, lo, if_freq, bw):
    ret = box.checkHarmonic(lo, if_freq, bw)
    assert ret.RetCode is RetCode.OK and (ret.RetMsg, ret.RetData) == ("", False)
    assert log() == [] and transport.sent == []


def test_keywords_and_huge_exact_values(box):
    assert box.checkHarmonic(bandwidth=-20000, if_freq=2 ** 59, lo_freq=2 ** 62).RetData is True


@pytest.mark.parametrize("args, error", [
    (("22000000", 1, 1), TypeError), ((1, None, 1), TypeError), ((1, 1, [1]), TypeError),
    ((float("nan"), 1, 1), ValueError), ((1, float("inf"), 1), OverflowError),
    ((1, 1, 2 ** 63 - 1), OverflowError), ((decimal.Decimal("Infinity"), 1, 1), OverflowError),
])
def test_arguments_that_cannot_be_converted(box, log, args, error):
    with pytest.raises(error):
        box.checkHarmonic(*args)
    assert log() == []


def test_all_three_arguments_are_required(box):
    with pytest.raises(TypeError):
        box.checkHarmonic(22000000, 6000000)
