"""Fuzz target: the dual beamformer box on a device whose answers come from the input, its
operations called with arguments drawn from it."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from drivers import DRIVER_ERRORS, FuzzedTransport, interface, run_operations  # noqa: E402
from orvocore.qeldev import DevTorvelBrenk  # noqa: E402
from orvocore.qeldev.device import QelDevType  # noqa: E402


def whole(r):
    return r.number() if r.below(4) == 0 else r.pick([0, 1, -1, 21000000, 28000000, 100000,
                                                      2 ** 31, 10 ** 20])


def angle(r):
    return r.number() if r.below(4) == 0 else r.pick([0, 0.0, 30, -30.5, 90, 360.0, 1e300,
                                                      float("nan")])


def one_input(data):
    r = harness.Reader(data)
    try:
        box = DevTorvelBrenk.TorvelBrenk(FuzzedTransport(r), r.text(8),
                                         QelDevType.DEV_TORVEL_BRENK.value, interface(r))
    except harness.NEVER:
        raise
    except DRIVER_ERRORS:
        return
    operations = [
        lambda: box.setLoFreq(whole(r)),
        lambda: box.getLoFreq(),
        lambda: box.getLoStatus(),
        lambda: box.setRfFreq(whole(r)),
        lambda: box.getRfFreq(),
        lambda: box.setRefSource(r.pick(list(DevTorvelBrenk._REF_SOURCE) + [0, 1, 9, whole(r)])),
        lambda: box.getRefSource(),
        lambda: box.setAzElBeam(angle(r), angle(r), r.pick([0, 3, -1, 40, whole(r)])),
        lambda: box.setBeam(angle(r), angle(r), r.pick([0, 3, -1, 40, whole(r)])),
        lambda: box.setTRx(r.pick(list(DevTorvelBrenk._TRX_STATE) + [0, 1, 2, 9, whole(r)])),
        lambda: box.getTRx(),
        lambda: box.setRxUdGain(r.pick([0, 5, -3, 31, whole(r)])),
        lambda: box.setTxUdGain(r.pick([0, 5, -3, 31, whole(r)])),
        lambda: box.checkHarmonic(whole(r), whole(r), whole(r)),
    ]
    run_operations(operations, r)


if __name__ == "__main__":
    harness.main(one_input, "dual_box")
