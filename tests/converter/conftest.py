"""A scripted device for the converter tests."""
import pytest

from orvocore.QelPublic import DevInterface, RetCode
from orvocore.QelUtils import RetType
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


class ScriptedTransport:
    """Records every line sent and answers from a table per keyword.

    An answer is a text or integer, a ready RetType (a failed exchange, or a result code
    over USB), an exception instance to raise, or a list of these given out in turn (the
    last one repeats). A keyword without an entry fails the test.
    """

    def __init__(self, answers=None):
        self.answers = dict(DEFAULT_ANSWERS if answers is None else answers)
        self.sent = []

    def exchange(self, line, kind):
        self.sent.append(line)
        answer = self.answers[line.split(" ", 1)[0]]
        if isinstance(answer, list):
            answer = answer.pop(0) if len(answer) > 1 else answer[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    @property
    def keywords(self):
        return [line.split(" ", 1)[0] for line in self.sent]


@pytest.fixture
def failure():
    """Makes a ready failure record as the transport hands it over."""

    def make(code=RetCode.ERROR_CMD, msg="no answer"):
        return RetType(code, msg)

    return make


@pytest.fixture
def transport():
    return ScriptedTransport()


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
