"""A scripted device for the converter tests."""
import pytest

from orvocore.QelPublic import DevInterface
from orvocore.qeldev.device import QelDevType

DEFAULT_ANSWERS = {
    "GET_FW_VER": "1.2.3",
    "GET_HW_VER": "HW-A",
    "GET_LO_CAPABILITY": "6000000000,30000000000",
    "GET_LO_RANGE": "7000000000,29000000000",
    "GET_ALL_STATUS": "0,0,0",
    "GET_SYS_STATUS": "0",
    "GET_LO_STATUS": "0",
    "GET_REF_STATUS": "0",
    "GET_LO_FREQ": "24000000000",
    "SET_LO_FREQ": "0",
}


@pytest.fixture
def transport(scripted_transport):
    return scripted_transport(DEFAULT_ANSWERS)


@pytest.fixture
def make_converter(transport):
    """Builds a converter on the scripted transport; structured ones have run _initDevStruct.
    The lines sent while building are cleared, so that a test sees only its own."""
    from orvocore.qeldev.DevConverter import UDConverter

    def make(devtype=QelDevType.DEV_PELL.value, interface=DevInterface.ETHERNET,
             structured=True, sn="SN-UDC-01"):
        conv = UDConverter(transport, sn, devtype, interface)
        if structured:
            conv._initDevStruct()
        transport.sent.clear()
        return conv

    return make


@pytest.fixture
def converter(make_converter):
    return make_converter()
