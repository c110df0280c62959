"""A scripted converter box for the box tests."""
import pytest

from orvocore.QelPublic import DevInterface
from orvocore.qeldev.device import QelDevType

BOX_ANSWERS = {
    "GET_FW_VER": "2.0.1",
    "GET_HW_VER": "VOXA-HW-1",
    "GET_LO_CAPABILITY": "6000000000,30000000000",
    "GET_LO_RANGE": "7000000000,29000000000",
    "GET_ALL_STATUS": "0,0,0",
    "GET_REF_STATUS": "0",
    "GET_REF_CONFIG": "0",
    "SET_REF_CONFIG": "0",
    "GET_VOXA_SN": "VX-0001",
    "GET_MODULE_SN": "PM-0042",
    "GET_LO_CONFIG": "0",
    "SET_LO_CONFIG": "OK",
}


@pytest.fixture
def transport(scripted_transport):
    return scripted_transport(BOX_ANSWERS)


@pytest.fixture
def make_box(transport, caplog):
    """Builds a box on the scripted transport; the lines sent and the records logged while
    building are cleared, so that a test sees only its own."""
    from orvocore.qeldev.DevVoxa import Voxa

    def make(devtype=QelDevType.DEV_VOXA.value, interface=DevInterface.ETHERNET, sn="SN-BOX-01"):
        box = Voxa(transport, sn, devtype, interface)
        transport.sent.clear()
        caplog.clear()
        return box

    return make


@pytest.fixture
def box(make_box):
    return make_box()
