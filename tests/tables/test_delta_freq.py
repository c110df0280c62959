"""The delta-frequency table, read from <files dir>/<serial number>.csv."""
import logging
import pathlib

import pytest

from orvocore import QelUtils
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

SN = "SN-X1"
NOT_EXIST = (RetCode.WARNING, "Delta csv not exist, skip it")
NO_VALUE = (RetCode.WARNING, "No delta freq info, skip it")
FAILED = (RetCode.ERROR, "Exception while delta csv parsing")


def write(files_dir, text, sn=SN):
    path = files_dir / (sn + ".csv")
    path.write_bytes(text.encode())
    return path


def outcome(ret):
    """(code, message) of a parse result; the code must be a RetCode member, not a number."""
    assert ret.RetData is None
    assert isinstance(ret.RetCode, RetCode), ret.RetCode
    return ret.RetCode, ret.RetMsg


def delta(table):
    ret = table.getUDDeltaFreq()
    assert ret.RetCode is RetCode.OK
    assert ret.RetMsg == ""
    return ret.RetData


def test_no_file(files_dir, log):
    table = T.UDDeltaFreqTableManager(SN)
    assert outcome(table.parse()) == NOT_EXIST
    assert log() == [("UDDeltaTbl", "WARNING", "Delta csv not exist, skip it")]
    assert delta(table) == 0 and type(delta(table)) is int


def test_value_row_after_serial_number_row(files_dir, log):
    path = write(files_dir, SN + ",comment\n500000,kHz\n\"unclosed,quote\nnot a number\n")
    table = T.UDDeltaFreqTableManager(sn=SN)
    ret = table.parse()
    assert outcome(ret) == (RetCode.OK, "")
    assert delta(table) == 500000
    assert log() == [("UDDeltaTbl", "INFO", "Delta csv path: %s" % path),
                     ("UDDeltaTbl", "INFO", "Update delta freq to 500000")]


@pytest.mark.parametrize("text", [
    "",
    "\n\n",
    "# delta, kHz\n\n#\n" + SN + "\n",
    SN + ",1000\n#500000\n",
    '"#quoted",7\n"' + SN + '"\n',
])
def test_rows_without_value_row(files_dir, log, text):
    write(files_dir, text)
    table = T.UDDeltaFreqTableManager(SN)
    assert outcome(table.parse()) == NO_VALUE
    assert log()[-1] == ("UDDeltaTbl", "WARNING", "No delta freq info, skip it")
    assert delta(table) == 0


@pytest.mark.parametrize("text, value", [
    (" 42 \n", 42),
    ("+7\n", 7),
    ("-3,x,y\n", -3),
    ('"1200"\n', 1200),
    ("# header\r\n" + SN + "\r\n250\r\n", 250),
    ("# header\r" + SN + "\r250\r", 250),
    ("\n" + SN + "\n\n" + "  9\n", 9),
])
def test_value_cell_forms(files_dir, text, value):
    write(files_dir, text)
    table = T.UDDeltaFreqTableManager(SN)
    assert outcome(table.parse()) == (RetCode.OK, "")
    assert delta(table) == value


@pytest.mark.parametrize("bad_text", [
    "12.5\n",
    ",7\n",
    "   \n",
    SN.lower() + "\n500\n",
    " " + SN + "\n500\n",
    "abc\n",
])
def test_bad_value_row_is_an_error_and_keeps_the_old_value(files_dir, caplog, bad_text):
    caplog.set_level(logging.DEBUG)
    write(files_dir, "300\n")
    table = T.UDDeltaFreqTableManager(SN)
    table.parse()
    assert delta(table) == 300

    write(files_dir, bad_text)
    caplog.clear()
    assert outcome(table.parse()) == FAILED
    assert delta(table) == 300
    error = caplog.records[-1]
    assert (error.name, error.levelname, error.getMessage()) == (
        "UDDeltaTbl", "ERROR", "Exception while delta csv parsing")
    assert isinstance(error.exc_info[1], ValueError)


def test_directory_in_place_of_the_file(files_dir, caplog):
    (files_dir / (SN + ".csv")).mkdir()
    table = T.UDDeltaFreqTableManager(SN)
    assert outcome(table.parse()) == FAILED
    assert caplog.records[-1].exc_info is not None
    assert delta(table) == 0


def test_undecodable_file_is_an_error(files_dir):
    (files_dir / (SN + ".csv")).write_bytes(b"\xff\xfe\x00\x80\n")
    table = T.UDDeltaFreqTableManager(SN)
    # Not UTF-8; where the default encoding is a single-byte one, the text is no integer.
    assert outcome(table.parse()) == FAILED


def test_every_parse_reads_the_file_anew(files_dir):
    path = write(files_dir, "500000\n")
    table = T.UDDeltaFreqTableManager(SN)
    assert outcome(table.parse()) == (RetCode.OK, "")
    path.write_text("600000\n")
    table.parse()
    assert delta(table) == 600000
    path.unlink()
    assert outcome(table.parse()) == NOT_EXIST
    assert delta(table) == 600000
    write(files_dir, "#only comments\n")
    assert outcome(table.parse()) == NO_VALUE
    assert delta(table) == 600000


def test_construction_reads_nothing_and_takes_the_files_dir_once(tmp_path, monkeypatch):
    first, second = tmp_path / "first", tmp_path / "second"
    monkeypatch.setattr(QelUtils._Utils, "_get_files_dir", staticmethod(lambda: first))
    table = T.UDDeltaFreqTableManager(SN)  # the directory does not exist yet
    assert not first.exists()
    first.mkdir()
    second.mkdir()
    write(first, "11\n")
    write(second, "22\n")
    monkeypatch.setattr(QelUtils._Utils, "_get_files_dir", staticmethod(lambda: str(second)))
    table.parse()
    assert delta(table) == 11


@pytest.mark.parametrize("sn", [123, None, b"SN-X1"])
def test_serial_number_that_is_no_text_fails_in_parse(files_dir, sn):
    table = T.UDDeltaFreqTableManager(sn)
    assert delta(table) == 0
    with pytest.raises(TypeError):
        table.parse()


@pytest.mark.parametrize("sn, present", [
    ("SN*", "SN-X1.csv"),
    ("SN-X?", "SN-X1.csv"),
    ("SN-X[12]", "SN-X1.csv"),
    ("*", "SN-X1.csv"),
])
def test_serial_number_is_not_a_pattern(files_dir, sn, present):
    (files_dir / present).write_text("500\n")
    table = T.UDDeltaFreqTableManager(sn)
    assert outcome(table.parse()) == NOT_EXIST
    assert delta(table) == 0


@pytest.mark.parametrize("sn", ["SN[1]", "SN*1", "SN?"])
def test_file_is_found_by_its_exact_name(files_dir, sn):
    write(files_dir, sn + "\n77\n", sn=sn)
    table = T.UDDeltaFreqTableManager(sn)
    assert outcome(table.parse()) == (RetCode.OK, "")
    assert delta(table) == 77


@pytest.mark.parametrize("sn, relative_file", [
    ("sub/SN", "sub/SN.csv"),
    ("../SN", "../SN.csv"),
    ("..", "...csv"),
    (".", "..csv"),
    ("a\\b", "a\\b.csv"),
    ("SN\x00", None),
])
def test_serial_number_cannot_leave_or_name_the_directory(files_dir, sn, relative_file):
    (files_dir / "sub").mkdir()
    if relative_file is not None:
        pathlib.Path(str(files_dir) + "/" + relative_file).write_text("500\n")
    table = T.UDDeltaFreqTableManager(sn)
    assert outcome(table.parse()) == NOT_EXIST
    assert delta(table) == 0


def test_absolute_path_as_serial_number(files_dir, tmp_path):
    (tmp_path / "SN.csv").write_text("500\n")
    table = T.UDDeltaFreqTableManager(str(tmp_path / "SN"))
    assert outcome(table.parse()) == NOT_EXIST
