"""The driver tables of docs/driver-commands.md hold as written: each row's call runs on a newly
built driver whose transport records the lines sent with their answer kinds and gives the row's
answers in turn; the lines, the kinds, the payload, the result code and the message must be the
row's. The page's statements about the transport, the time-out of the reference wait and the
calls made before the device structures exist are tried here too, on the same rows where they can.

A table's first header cell names its driver ("Converter call", ...). In a row, every code span of
the Sends, Kind and Answers cells is one line, one answer kind or one answer; the Returns cell starts
with the payload as a Python expression, then ", code" and the RetCode name when it is not OK, and
may give the message as RetMsg `text`."""
import pathlib
import re
from collections import namedtuple

import pytest

from orvocore import QelPublic
from orvocore.QelPublic import DevInterface, RetCode, UD_REF
from orvocore.QelUtils import RetType, _RspType
from orvocore.qeldev import DevConverter, DevTorvelBrenk, DevVoxa
from orvocore.qeldev.DevConverter import UDConverter
from orvocore.qeldev.DevTorvelBrenk import TorvelBrenk
from orvocore.qeldev.DevVoxa import Voxa
from orvocore.qeldev.device import QelDevType

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOC = ROOT / "docs" / "driver-commands.md"
CONVERTER, BOX, DUAL = "Converter call", "Converter box call", "Dual box call"

# What a converter or converter box answers while its device structures are built, before a row.
SETUP_ANSWERS = {"GET_FW_VER": "1.4.0", "GET_HW_VER": "HW-1", "GET_ALL_STATUS": "0,0,0",
                 "GET_LO_CAPABILITY": "6000000000,30000000000",
                 "GET_LO_RANGE": "18000000000,26000000000"}


def bare_converter(link, interface=DevInterface.ETHERNET):
    return UDConverter(link, "UDC-DEMO-01", QelDevType.DEV_PELL.value, interface)


def converter(link, interface=DevInterface.ETHERNET):
    conv = bare_converter(link, interface)
    conv._initDevStruct()
    return conv


def box(link):
    return Voxa(link, "VX-DEMO-7", QelDevType.DEV_VOXA.value, DevInterface.ETHERNET)


def dual_box(link):
    return TorvelBrenk(link, "TB-DEMO-01", QelDevType.DEV_TORVEL_BRENK.value, DevInterface.ETHERNET)


DRIVERS = {CONVERTER: (UDConverter, converter), BOX: (Voxa, box), DUAL: (TorvelBrenk, dual_box)}
# The box's table gives only its own operations; the converter's rows hold for it too.
INHERITED = {BOX: CONVERTER}

# Names the calls and payloads of the tables use: the public enumerations.
NAMES = {name: value for name, value in vars(QelPublic).items() if not name.startswith("_")}

Row = namedtuple("Row", "table line call sent kinds answers data code msg record")
RETURNS = re.compile(r"`(?P<data>[^`]+)`(?:, code `(?P<code>\w+)`)?(?P<words>[^`]*?)"
                     r"(?:RetMsg `(?P<msg>[^`]*)`(?P<tail>[^`]*))?")


def cells(line):
    """The cells of a table line; "\\|" is a pipe inside a cell."""
    return [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line)[1:-1]]


def spans(cell):
    return re.findall(r"`([^`]+)`", cell)


def table_rows():
    """Every row of the page's driver tables, by table."""
    lines = DOC.read_text(encoding="utf-8").splitlines()
    rows, table = {}, None
    for number, line in enumerate(lines, 1):
        if not line.startswith("|"):
            table = None
        elif table is None:
            table = cells(line)[0]
            rows[table] = []
        elif not line.startswith("|---"):
            call, sent, kinds, answers, returns = cells(line)
            found = RETURNS.fullmatch(returns)
            assert found, "%s:%d: Returns cell not `payload`[, code `NAME`] words" % (DOC.name,
                                                                                      number)
            words = found["words"] + (found["tail"] or "")
            rows[table].append(Row(table, number, spans(call)[0], spans(sent), spans(kinds),
                                   spans(answers), found["data"], found["code"] or "OK",
                                   found["msg"], "not a record" not in words))
    return {name: found for name, found in rows.items() if name in DRIVERS}


TABLES = table_rows()


def rows_of(*tables, where=lambda row: True):
    return [pytest.param(row, id="%s:%d %s" % (row.table, row.line, row.call))
            for table in tables for row in TABLES[table] if where(row)]


class RecordingTransport:
    """Answers the setup from SETUP_ANSWERS; once `script` is set, records every line and its
    answer kind and gives the scripted answers in turn."""

    def __init__(self):
        self.script = None
        self.sent = []
        self.kinds = []

    def exchange(self, line, kind):
        if self.script is None:
            return SETUP_ANSWERS[line.split(" ", 1)[0]]
        self.sent.append(line)
        self.kinds.append(kind)
        assert self.script, "the table gives no answer for %r" % line
        return self.script.pop(0)


def contract_answers(row):
    """The row's answers as the transport contract has them: an int for RSP_INT."""
    return [int(answer) if kind == "RSP_INT" else answer
            for kind, answer in zip(row.kinds, row.answers)]


def call(text, make, answers, link=None):
    """Runs the call `text` on a driver from `make`, the transport giving `answers`; returns the
    result and the transport."""
    link = link or RecordingTransport()
    driver = make(link)
    link.script = list(answers)
    return eval("driver." + text, dict(NAMES, driver=driver)), link


@pytest.fixture
def quick_wait(monkeypatch):
    """The reference wait without its sleeps, for the rows run again in other ways."""
    monkeypatch.setattr(DevConverter, "sleep", lambda seconds: None)


def typed(value):
    """The value with the type of each part and the order of each dictionary, so that 0 and 0.0,
    "1" and 1, or two orders of the same keys differ."""
    if isinstance(value, dict):
        return dict, [(key, typed(item)) for key, item in value.items()]
    if isinstance(value, (list, tuple)):
        return type(value), [typed(item) for item in value]
    return type(value), value


def assert_row_result(row, result):
    assert isinstance(result, RetType) is row.record
    if row.record:
        assert result.RetCode is RetCode[row.code], result
        if row.msg is not None:
            assert result.RetMsg == row.msg
        elif row.code == "OK":
            assert result.RetMsg == ""
        result = result.RetData
    assert typed(result) == typed(eval(row.data, NAMES))


def public_operations(cls):
    return {name for name in dir(cls) if not name.startswith("_") and callable(getattr(cls, name))}


def test_every_public_operation_has_a_row():
    assert sorted(TABLES) == sorted(DRIVERS)
    for name, (cls, _) in DRIVERS.items():
        tables = [name] + ([INHERITED[name]] if name in INHERITED else [])
        documented = {row.call.split("(")[0] for table in tables for row in TABLES[table]}
        assert sorted(public_operations(cls) - documented) == [], name


def test_only_the_hardware_version_and_the_init_are_no_record():
    bare = {row.call.split("(")[0] for rows in TABLES.values() for row in rows if not row.record}
    assert bare == {"queryHWVer", "_initDevStruct"}


@pytest.mark.parametrize("row", rows_of(CONVERTER, BOX, DUAL))
def test_row_sends_and_returns_as_written(row):
    assert len(row.kinds) == len(row.sent) == len(row.answers)
    result, link = call(row.call, DRIVERS[row.table][1], contract_answers(row))

    assert link.sent == row.sent
    assert link.kinds == [_RspType[kind] for kind in row.kinds]  # members of the host's class
    assert link.script == [], "answers left over"
    assert_row_result(row, result)


def overridden_on_the_box(row):
    return row.call in {box_row.call for box_row in TABLES[BOX]}


@pytest.mark.parametrize("row", rows_of(CONVERTER, where=lambda row: not overridden_on_the_box(row)))
def test_converter_row_holds_on_the_box(row, quick_wait):
    result, link = call(row.call, box, contract_answers(row))
    assert (link.sent, link.kinds) == (row.sent, [_RspType[kind] for kind in row.kinds])
    assert_row_result(row, result)


def test_a_second_init_drops_the_box_external_100mhz():
    driver = box(RecordingTransport())
    assert 100000 in driver.getRefFrequencyList(UD_REF.EXTERNAL).RetData
    driver._initDevStruct()
    assert driver.getRefFrequencyList(UD_REF.EXTERNAL).RetData == [10000]


# The transport contract: answer kinds, records, failed exchanges, an answer of the other kind, USB.

def test_only_the_converter_reference_configuration_takes_an_int():
    int_lines = {(row.table, line.split(" ")[0]) for rows in TABLES.values() for row in rows
                 for line, kind in zip(row.sent, row.kinds) if kind == "RSP_INT"}
    assert int_lines == {(CONVERTER, "SET_REF_CONFIG"), (BOX, "SET_REF_CONFIG")}
    assert all(module.RspType is _RspType for module in (DevConverter, DevVoxa, DevTorvelBrenk))
    # The one other integer command, which no row sends.
    link = RecordingTransport()
    conv = converter(link)
    link.script = [1]
    conv._queryDevType()
    assert (link.sent, link.kinds) == (["GET_DEVICE_TYPE"], [_RspType.RSP_INT])
    assert all("GET_DEVICE_TYPE" not in row.sent for rows in TABLES.values() for row in rows)


@pytest.mark.parametrize("row", rows_of(CONVERTER, BOX, DUAL, where=lambda row: row.sent))
def test_an_ok_record_stands_for_its_data(row, quick_wait):
    result, _ = call(row.call, DRIVERS[row.table][1],
                     [RetType(data=answer) for answer in contract_answers(row)])
    assert_row_result(row, result)


def int_kind_rows():
    return rows_of(CONVERTER, BOX, where=lambda row: "RSP_INT" in row.kinds)


@pytest.mark.parametrize("row", int_kind_rows())
def test_a_text_for_an_int_answer_goes_through_int(row, quick_wait):
    answers = [" %s " % answer if kind == "RSP_INT" else answer
               for kind, answer in zip(row.kinds, row.answers)]
    assert_row_result(row, call(row.call, DRIVERS[row.table][1], answers)[0])
    with pytest.raises(ValueError):
        call(row.call, DRIVERS[row.table][1],
             ["OK" if kind == "RSP_INT" else answer for kind, answer in zip(row.kinds, row.answers)])


SAME, AS_GIVEN = "as with its digits", "the integer itself"
ALL_STATUS = "0,0,0"
LIMIT, RANGE = SETUP_ANSWERS["GET_LO_CAPABILITY"], SETUP_ANSWERS["GET_LO_RANGE"]

INT_FOR_TEXT = [
    (CONVERTER, "_initDevStruct()", [140], TypeError),
    (CONVERTER, "_initDevStruct()", ["1.4.0", "HW", 6], TypeError),
    (CONVERTER, "_initDevStruct()", ["1.4.0", "HW", LIMIT, 18], TypeError),
    (CONVERTER, "_initDevStruct()", ["1.4.0", "HW", LIMIT, RANGE, 0], TypeError),
    (CONVERTER, "_initDevStruct()", ["1.4.0", 2, LIMIT, RANGE, ALL_STATUS], SAME),
    (CONVERTER, "getUDFreqLimit()", [6000000000], TypeError),
    (CONVERTER, "getUDFreqRange()", [18000000000], TypeError),
    (CONVERTER, "getUDState()", [0], TypeError),
    (CONVERTER, "setUDFreq(24000000, freq_rf=28000000, freq_if=4000000)", [0], TypeError),
    (CONVERTER, "getUDFreq()", [24000000000], "ERROR_CMD"),
    (CONVERTER, "getUDState(PellState.SYSTEM | PellState.REF_LOCK)", [0, 1], SAME),
    (CONVERTER, "getUDState(PellState.PLO_LOCK)", [17], ValueError),
    (CONVERTER, "getRefConfig()", [2], SAME),
    (CONVERTER, "getOutputReference()", [0, 1], SAME),
    (CONVERTER, "setRefSource(UD_REF.EXTERNAL, ext_ref_freq=10000, timeout=1)", [0, 1, 1], SAME),
    (BOX, "getLOConfig()", [1], SAME),
    (BOX, "setLOConfig(UD_LO_CONFIG.LO_CFG_EXTERNAL_IN)", [0], SAME),
    (CONVERTER, "queryFWVer()", [14], AS_GIVEN),
    (CONVERTER, "queryHWVer()", [2], AS_GIVEN),
    (BOX, "querySN()", [7], AS_GIVEN),
    (DUAL, "setLoFreq(21000000)", [0], AS_GIVEN),
    (DUAL, "getLoFreq()", [21000000], AS_GIVEN),
    (DUAL, "getLoStatus()", [1], AS_GIVEN),
    (DUAL, "getLoStatus()", [2], ValueError),
    (DUAL, "getRefSource()", [2], AS_GIVEN),
    (DUAL, "getTRx()", [2], AS_GIVEN),
]


@pytest.mark.parametrize("table, text, answers, outcome", INT_FOR_TEXT,
                         ids=["%s %s %s" % (case[0], case[1], case[2]) for case in INT_FOR_TEXT])
def test_an_int_for_a_text_answer(table, text, answers, outcome, quick_wait):
    """An int where the kind is RSP_STRING (SET_REF_CONFIG, of kind RSP_INT, answered 0)."""
    make = bare_converter if text == "_initDevStruct()" else DRIVERS[table][1]
    if outcome in (TypeError, ValueError):
        with pytest.raises(outcome):
            call(text, make, answers)
        return
    result, link = call(text, make, answers)
    if outcome == "ERROR_CMD":
        assert (result.RetCode, result.RetMsg) == (RetCode.ERROR_CMD, "Exception")
    elif outcome is AS_GIVEN:
        assert typed(result if text == "queryHWVer()" else result.RetData) == typed(answers[0])
    else:
        digits = [answer if kind is _RspType.RSP_INT else str(answer)
                  for answer, kind in zip(answers, link.kinds)]
        with_digits = call(text, make, digits)[0]
        if result is None:
            assert with_digits is None
        else:
            assert typed((result.RetCode, result.RetData)) == typed((with_digits.RetCode,
                                                                     with_digits.RetData))


def goes_on_after_a_failure(row):
    return row.call == "_initDevStruct()" or row.call.startswith("getOutputReference") or (
        row.call.startswith("setRefSource") and "timeout" in row.call)


@pytest.mark.parametrize("row", rows_of(CONVERTER, BOX, DUAL, where=lambda row: row.sent))
def test_a_failed_exchange(row, quick_wait):
    failed = RetType(RetCode.ERROR_CMD, "link down")
    answers = contract_answers(row)
    make = DRIVERS[row.table][1]
    if not goes_on_after_a_failure(row):
        assert call(row.call, make, [failed] + answers[1:])[0] is failed
    elif row.call == "_initDevStruct()":
        for at in range(len(answers)):
            result, link = call(row.call, make, answers[:at] + [failed] + answers[at + 1:])
            assert result is None and link.sent == row.sent
    elif row.call.startswith("getOutputReference"):
        # The source last reported stands: internal, from the setup's state query.
        result, link = call(row.call, make, [failed, 1])
        assert link.sent == ["GET_REF_STATUS", "GET_REF_CONFIG"] and result.RetData is True
    else:
        # The wait's first status fails: it does not confirm, so a confirming wait needs one more.
        extra = answers[-1:] if row.code == "OK" else []
        result, link = call(row.call, make, answers[:1] + [failed] + answers[2:] + extra)
        assert result.RetCode is RetCode[row.code] and link.script == []


@pytest.mark.parametrize("row", rows_of(CONVERTER, where=lambda row: row.call.startswith(
    "setUDFreq(") and row.sent))
@pytest.mark.parametrize("answer", ["254", "garbage", 7, RetType(data="254")])
def test_usb_reads_no_code_from_an_answer(row, answer):
    result, link = call(row.call, lambda link: converter(link, DevInterface.USB), [answer])
    assert link.sent == row.sent
    # Success, with the harmonic check's result where the row has one.
    expected = "WARNING_HARMONIC" if row.code == "WARNING_HARMONIC" else "OK"
    assert result.RetCode is RetCode[expected]


@pytest.mark.parametrize("code", [RetCode.WARNING, RetCode.ERROR_PLO_CRC])
def test_usb_returns_a_record_of_another_code_unchanged(code):
    reported = RetType(code)
    result, _ = call("setUDFreq(24000000, freq_rf=27000000, freq_if=3000000)",
                     lambda link: converter(link, DevInterface.USB), [reported])
    assert result is reported


# Before the device structures exist.

def sent_before_raising(row):
    """How many of the row's lines a converter without its structures sends before it raises
    AttributeError, or None when the row holds as it is."""
    name = row.call.split("(")[0]
    if name in ("getRefFrequencyList", "setOutputReference"):
        return 0
    if name == "setRefSource":
        return 0 if "EXTERNAL" in row.call else None
    if name in ("getUDFreqLimit", "getUDFreqRange", "getOutputReference"):
        return 1
    if name == "getUDState":
        return len(row.sent) if "REF_LOCK" in row.call or "PellState" not in row.call else None
    if name == "getRefConfig":
        return None if row.answers == ["0"] else 1
    return None


@pytest.mark.parametrize("row", rows_of(CONVERTER, where=lambda row: row.call != "_initDevStruct()"))
def test_before_init(row):
    expected = sent_before_raising(row)
    answers = contract_answers(row)
    link = RecordingTransport()
    if expected is None:
        result, link = call(row.call, bare_converter, answers, link)
        assert link.sent == row.sent
        assert_row_result(row, result)
        return
    with pytest.raises(AttributeError):
        call(row.call, bare_converter, answers, link)
    assert link.sent == row.sent[:expected]
    if expected:
        failed = RetType(RetCode.ERROR_CMD, "link down")
        if row.call.startswith("getOutputReference"):
            with pytest.raises(AttributeError):
                call(row.call, bare_converter, [failed])
        else:
            assert call(row.call, bare_converter, [failed])[0] is failed


# The time-out of the reference wait, on a device that never confirms.

@pytest.mark.parametrize("timeout, asks, message", [
    (1, 5, "1.2s"), (0.3, 2, "0.3s"), (0.9, 5, "1.2s"), (2.7, 11, "3.0s"), (-1, 1, "0.0s"),
])
def test_reference_wait_gives_up_after_whole_steps(monkeypatch, timeout, asks, message):
    slept = []
    monkeypatch.setattr(DevConverter, "sleep", slept.append)
    ret, link = call("setRefSource(UD_REF.EXTERNAL, ext_ref_freq=10000, timeout=%r)" % timeout,
                     converter, [0] + ["0"] * asks)

    assert link.sent == ["SET_REF_CONFIG 3"] + ["GET_REF_STATUS"] * asks and link.script == []
    assert slept == [0.3] * (asks - 1)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_REF_CHANGE,
                                         "Reference source changing timeout for " + message)


def test_reference_wait_confirms_on_its_last_answer(quick_wait):
    ret, link = call("setRefSource(UD_REF.EXTERNAL, ext_ref_freq=10000, timeout=1)", converter,
                     [0, "0", "0", "0", "1", "1"])
    assert ret.RetCode is RetCode.OK and link.script == []


def test_init_without_a_firmware_version_keeps_the_default():
    link = RecordingTransport()
    conv = bare_converter(link)
    link.script = [RetType(RetCode.ERROR_CMD, "link down")] + [
        SETUP_ANSWERS[key] for key in ("GET_HW_VER", "GET_LO_CAPABILITY", "GET_LO_RANGE",
                                       "GET_ALL_STATUS")]
    assert conv._initDevStruct() is None and str(conv._fw_ver) == "0.0.0"
