"""Fuzz target: the up/down converter on a device whose answers come from the input, its
operations called with arguments drawn from it."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from drivers import (DRIVER_ERRORS, FuzzedTransport, converter_operations,  # noqa: E402
                     interface, run_operations)
from orvocore.qeldev import DevConverter  # noqa: E402
from orvocore.qeldev.device import QelDevType  # noqa: E402

DevConverter.sleep = lambda seconds: None  # the reference wait polls without waiting


def one_input(data):
    r = harness.Reader(data)
    devtype = r.pick([QelDevType.DEV_PELL.value, QelDevType.DEV_UD_LEGACY.value])
    try:
        device = DevConverter.UDConverter(FuzzedTransport(r), r.text(8), devtype, interface(r))
        device._initDevStruct()
    except harness.NEVER:
        raise
    except DRIVER_ERRORS:
        return
    run_operations(converter_operations(device, r), r)


if __name__ == "__main__":
    harness.main(one_input, "converter")
