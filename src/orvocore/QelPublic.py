"""Public enumerations of the host package (stand-in)."""
from enum import Enum, Flag, IntEnum


class RetCode(IntEnum):
    # OK and WARNING share the numbering of the converter firmware's result codes.
    OK = 0
    WARNING = 1
    ERROR = 2
    ERROR_CMD = 3
    ERROR_INVALID_PARAMETER = 4
    ERROR_METHOD_NOT_SUPPORT = 5
    ERROR_DB_SERVER = 10
    ERROR_DB_FEEDBACK = 11
    ERROR_BF_CALI_PATH = 20
    ERROR_BF_CALI_PARSE = 21
    ERROR_BF_CALI_INCOMPLTE = 22
    ERROR_BF_BEAM = 23
    ERROR_BF_BEAM_FILE = 24
    ERROR_BF_LUMO = 25
    ERROR_BF_NO_LUMO = 26
    WARNING_HARMONIC = 30
    ERROR_FREQ_EQUATION = 31
    ERROR_FREQ_RANGE = 32
    ERROR_PLO_CRC = 33
    ERROR_REF_CHANGE = 34
    ERROR_UD_STATE = 35
    ERROR_UD_FREQ = 36


class RFMode(Enum):
    TX = 0
    RX = 1


class NembRFMode(Enum):
    TX = 0
    RX = 1
    STANDBY = 2


class POLARIZATION(Enum):
    HORIZON = 0
    VERTICAL = 1
    DUAL = 2


class BeamType(Enum):
    BEAM = 0
    CHANNEL = 1


class DevInterface(Enum):
    USB = 0
    ETHERNET = 1
    UART = 2


class UDFreq(Enum):
    UDFreq = 0
    RFFreq = 1
    IFFreq = 2


class PellState(Flag):
    SYSTEM = 1
    PLO_LOCK = 2
    REF_LOCK = 4
    ALL = 7


class PELL_SYS(Enum):
    NORMAL = 0
    ERROR = 1


class UD_PLO(Enum):
    LOCK = 0
    UNLOCK = 1


class UD_REF(Enum):
    INTERNAL = 0
    EXTERNAL = 1


class UD_SN_TYPE(Flag):
    VOXA = 1
    PELL = 2
    ALL = 3


class UD_LO_CONFIG(Enum):
    LO_CFG_INTERNAL = 0
    LO_CFG_INTERNAL_OUT = 1
    LO_CFG_EXTERNAL_IN = 2
