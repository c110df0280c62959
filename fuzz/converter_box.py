"""Fuzz target: the converter box (a converter with the box's own commands) on a device whose
answers come from the input."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from drivers import (DRIVER_ERRORS, FuzzedTransport, converter_operations,  # noqa: E402
                     interface, run_operations)
from orvocore.qeldev import DevConverter, DevVoxa  # noqa: E402
from orvocore.qeldev.device import QelDevType  # noqa: E402

DevConverter.sleep = lambda seconds: None


def one_input(data):
    r = harness.Reader(data)
    try:
        box = DevVoxa.Voxa(FuzzedTransport(r), r.text(8), QelDevType.DEV_VOXA.value, interface(r))
    except harness.NEVER:
        raise
    except DRIVER_ERRORS:
        return
    sn_types = list(DevVoxa.UD_SN_TYPE) + [0, 1, 7, r.number()]
    operations = converter_operations(box, r) + [
        lambda: box.querySN(r.pick(sn_types)),
        lambda: box.getLOConfig(r.pick([False, True])),
        lambda: box.setLOConfig(r.pick([0, 1, 2, 3, r.number()])),
    ]
    run_operations(operations, r)


if __name__ == "__main__":
    harness.main(one_input, "converter_box")
