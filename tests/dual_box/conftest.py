"""A scripted dual beamformer box."""
import pytest

from orvocore.QelPublic import DevInterface, RetCode
from orvocore.QelUtils import RetType
from orvocore.qeldev.device import QelDevType


class BoxTransport:
    """Records every line sent; answers "OK" or the entry of `answers` for the line's keyword
    (a text, or a ready RetType for a failed exchange)."""

    def __init__(self):
        self.answers = {}
        self.sent = []

    def exchange(self, line, kind):
        self.sent.append(line)
        return self.answers.get(line.split(" ", 1)[0], "OK")


@pytest.fixture
def transport():
    return BoxTransport()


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
def failed(transport):
    """failed(keyword) makes that command fail with ERROR_CMD and returns the failed record."""

    def make(keyword, code=RetCode.ERROR_CMD):
        record = RetType(code, "no answer")
        transport.answers[keyword] = record
        return record

    return make
