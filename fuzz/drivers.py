"""Shared by the driver targets: a device whose every answer comes from the fuzz input, and
the converter operations called with arguments drawn from it."""
from orvocore.QelPublic import DevInterface, PellState, RetCode, UD_REF
from orvocore.QelUtils import RetType

import harness

# A device answer that cannot be parsed, an argument of the wrong kind and the host's own
# arithmetic on huge numbers give these, and a configuration index the device answers that
# the driver's list lacks a LookupError (as the host's indexing gives); nothing else may escape.
DRIVER_ERRORS = (TypeError, ValueError, ArithmeticError, LookupError)

PLAUSIBLE = ["0", "0,0,0", "1", "17,0,16", "6000000000,30000000000", "24000000000", "255",
             "1.2.3", "VX-0001", "OK", "10000", "0,10000"]


class FuzzedTransport:
    """Answers each command line with the next value drawn from the input."""

    def __init__(self, reader):
        self.reader = reader

    def exchange(self, line, kind):
        r = self.reader
        choice = r.below(8)
        if choice == 0:
            return RetType(r.pick([RetCode.ERROR_CMD, RetCode.OK, RetCode.WARNING]), "scripted")
        if choice == 1:
            return r.number() if r.below(2) else r.below(300)
        if choice < 5:
            return r.pick(PLAUSIBLE)
        return r.text(24)


def real_or_junk(r):
    return r.number() if r.below(4) == 0 else r.pick([0, 1000000, 24000000, 28000000.5,
                                                      -5, 100000, 10 ** 30, 1e308])


def converter_operations(device, r):
    """Calls on a converter (or a class derived from it)."""
    return [
        lambda: device.setUDFreq(real_or_junk(r), real_or_junk(r), real_or_junk(r),
                                 real_or_junk(r), r.pick([False, True, r.number()])),
        lambda: device.getUDFreq(),
        lambda: device.getUDFreqLimit(),
        lambda: device.getUDFreqRange(),
        lambda: device.getHarmonic(real_or_junk(r), real_or_junk(r), real_or_junk(r)),
        lambda: device.getInjectionLO(real_or_junk(r), real_or_junk(r)),
        lambda: device._sendUDFreqCmd(real_or_junk(r), real_or_junk(r), real_or_junk(r)),
        lambda: device.getUDState(r.pick([PellState.ALL, PellState.SYSTEM, PellState.REF_LOCK,
                                          PellState.SYSTEM | PellState.PLO_LOCK, 0, 7, 99,
                                          r.number()]), r.pick([False, True])),
        lambda: device._transformFWState(r.pick([r.number(), [r.number(), r.number()], []])),
        lambda: device._convertUDState(r.pick([r.text(16), r.number()])),
        lambda: device.getRefConfig(r.pick([False, True])),
        lambda: device.getRefFrequencyList(r.pick([UD_REF.INTERNAL, UD_REF.EXTERNAL, 0, 1, 9,
                                                   r.number()])),
        lambda: device.setRefSource(r.pick([UD_REF.INTERNAL, UD_REF.EXTERNAL, 0, 1, 5,
                                            r.number()]),
                                    r.pick([0, 10000, 100000, r.number()]), r.pick([0, 0.3])),
        lambda: device.getOutputReference(),
        lambda: device.setOutputReference(r.pick([True, False, r.number()]),
                                          r.pick([0, 10000, 100000, r.number()])),
    ]


def run_operations(operations, r, count=6):
    for _ in range(count):
        try:
            operations[r.below(len(operations))]()
        except harness.NEVER:
            raise
        except DRIVER_ERRORS:
            pass


def interface(r):
    return r.pick([DevInterface.ETHERNET, DevInterface.USB])
