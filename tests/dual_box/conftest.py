"""A scripted dual beamformer box."""
import pytest

from orvocore.QelPublic import DevInterface, RetCode
from orvocore.qeldev.device import QelDevType

# Every keyword the box knows answers "OK" unless a test sets another answer.
BOX_KEYWORDS = ["SET_LO_FREQ", "GET_LO_FREQ", "GET_LO_STATUS", "SET_RF_FREQ", "GET_RF_FREQ",
                "SET_REF_CONFIG", "GET_REF_CONFIG", "SETBEAM", "TDD", "TDD?", "RX_USER_ATT",
                "TX_USER_ATT"]


@pytest.fixture
def transport(scripted_transport):
    return scripted_transport(dict.fromkeys(BOX_KEYWORDS, "OK"))


@pytest.fixture
def make_box(transport):
    """make_box(cls=TorvelBrenk) builds a box on the scripted transport."""
    from orvocore.qeldev.DevTorvelBrenk import TorvelBrenk

    def make(cls=TorvelBrenk):
        return cls(transport, "TB-0001", QelDevType.DEV_TORVEL_BRENK.value, DevInterface.ETHERNET)

    return make


@pytest.fixture
def box(make_box, log, caplog):
    """A constructed box, its construction's log line cleared; logging on at every level."""
    made = make_box()
    caplog.clear()
    return made


@pytest.fixture
def failed(transport, failure):
    """failed(keyword) makes that command fail with ERROR_CMD and returns the failed record."""

    def make(keyword, code=RetCode.ERROR_CMD):
        record = failure(code)
        transport.answers[keyword] = record
        return record

    return make
