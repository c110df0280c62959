"""The driver tables of the README's usage section hold as written: each row's call runs on a newly
built driver whose transport records the lines sent and gives the row's answers in turn; the lines,
the payload and the result code must be the row's.

A table's first header cell names its driver ("Converter call", ...). In a row, every code span of
the Sends and Answers cells is one line or one answer; the Returns cell starts with the payload as
a Python expression, then ", code" and the RetCode name when it is not OK."""
import pathlib
import re
from collections import namedtuple

import pytest

from orvocore import QelPublic
from orvocore.QelPublic import DevInterface, RetCode
from orvocore.QelUtils import RetType
from orvocore.qeldev.DevConverter import UDConverter
from orvocore.qeldev.DevTorvelBrenk import TorvelBrenk
from orvocore.qeldev.DevVoxa import Voxa
from orvocore.qeldev.device import QelDevType

ROOT = pathlib.Path(__file__).resolve().parents[1]
SECTION = "## Using orvocore from your own code"

# What a converter or converter box answers while its device structures are built, before a row.
SETUP_ANSWERS = {"GET_FW_VER": "1.4.0", "GET_HW_VER": "HW-1", "GET_ALL_STATUS": "0,0,0",
                 "GET_LO_CAPABILITY": "6000000000,30000000000",
                 "GET_LO_RANGE": "18000000000,26000000000"}


def converter(link):
    conv = UDConverter(link, "UDC-DEMO-01", QelDevType.DEV_PELL.value, DevInterface.ETHERNET)
    conv._initDevStruct()
    return conv


DRIVERS = {
    "Converter call": (UDConverter, converter),
    "Converter box call": (Voxa, lambda link: Voxa(link, "VX-DEMO-7", QelDevType.DEV_VOXA.value,
                                                   DevInterface.ETHERNET)),
    "Dual box call": (TorvelBrenk, lambda link: TorvelBrenk(
        link, "TB-DEMO-01", QelDevType.DEV_TORVEL_BRENK.value, DevInterface.ETHERNET)),
}

# Names the calls and payloads of the tables use: the public enumerations.
NAMES = {name: value for name, value in vars(QelPublic).items() if not name.startswith("_")}

Row = namedtuple("Row", "table line call sent answers data code record")
RETURNS = re.compile(r"`(?P<data>[^`]+)`(?:, code `(?P<code>\w+)`)?(?P<words>[^`]*)")


def cells(line):
    """The cells of a table line; "\\|" is a pipe inside a cell."""
    return [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line)[1:-1]]


def spans(cell):
    return re.findall(r"`([^`]+)`", cell)


def table_rows():
    """Every row of the section's driver tables, by table."""
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    start = lines.index(SECTION)
    rows, table = {}, None
    for number, line in enumerate(lines[start + 1:], start + 2):
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            table = None
        elif table is None:
            table = cells(line)[0]
            rows[table] = []
        elif not line.startswith("|---"):
            call, sent, answers, returns = cells(line)
            found = RETURNS.fullmatch(returns)
            assert found, "README.md:%d: Returns cell not `payload`[, code `NAME`] words" % number
            rows[table].append(Row(table, number, spans(call)[0], spans(sent), spans(answers),
                                   found["data"], found["code"] or "OK",
                                   "not a record" not in found["words"]))
    return {name: found for name, found in rows.items() if name in DRIVERS}


TABLES = table_rows()


class RecordingTransport:
    """Answers the setup from SETUP_ANSWERS; once `script` is set, records every line and gives
    the scripted answers in turn."""

    def __init__(self):
        self.script = None
        self.sent = []

    def exchange(self, line, kind):
        if self.script is None:
            return SETUP_ANSWERS[line.split(" ", 1)[0]]
        self.sent.append(line)
        assert self.script, "the table gives no answer for %r" % line
        return self.script.pop(0)


def typed(value):
    """The value with the type of each part and the order of each dictionary, so that 0 and 0.0,
    "1" and 1, or two orders of the same keys differ."""
    if isinstance(value, dict):
        return dict, [(key, typed(item)) for key, item in value.items()]
    if isinstance(value, (list, tuple)):
        return type(value), [typed(item) for item in value]
    return type(value), value


def test_every_public_operation_has_a_row():
    assert sorted(TABLES) == sorted(DRIVERS)
    for name, (cls, _) in DRIVERS.items():
        public = {attr for attr in vars(cls) if not attr.startswith("_")}
        documented = {row.call.split("(")[0] for row in TABLES[name]}
        assert sorted(public - documented) == [], name


@pytest.mark.parametrize("row", [pytest.param(row, id="%s:%d %s" % (row.table, row.line, row.call))
                                 for rows in TABLES.values() for row in rows])
def test_row_sends_and_returns_as_written(row):
    link = RecordingTransport()
    driver = DRIVERS[row.table][1](link)
    link.script = list(row.answers)
    result = eval("driver." + row.call, dict(NAMES, driver=driver))

    assert link.sent == row.sent
    assert link.script == [], "answers left over"
    assert isinstance(result, RetType) is row.record
    if row.record:
        assert result.RetCode is RetCode[row.code], result
        result = result.RetData
    assert typed(result) == typed(eval(row.data, NAMES))
