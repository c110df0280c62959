"""Hostile input to the table module: texts that are not valid Unicode (lone surrogates, as the
host makes of undecodable bytes), host objects that change what the C++ is reading, and
numbers far out of range. Each gives a Python error or a result record, never a crash or a
C++ cast error."""
import csv
import io
import os
import sys

import pytest

from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

# Lone surrogates: the escape of byte 0xFF, and one that escapes no byte at all.
SURROGATE_TEXTS = ["\udcff", "SN-\udc80\udcfe", "\ud800", "x\ud800\udcff"]

needs_byte_names = pytest.mark.skipif(
    sys.getfilesystemencoding().lower() != "utf-8", reason="needs a UTF-8 file system encoding")


@pytest.fixture
def byte_files_dir(tmp_path, monkeypatch):
    """A files directory whose own name holds the undecodable byte 0xFF."""
    directory = os.path.join(os.fsdecode(bytes(tmp_path)), os.fsdecode(b"files-\xff"))
    os.mkdir(directory)
    monkeypatch.setenv("ORVOCORE_FILES_DIR", directory)
    return directory


class TestDeltaTable:
    @pytest.mark.parametrize("sn", SURROGATE_TEXTS)
    def test_surrogate_serial_number_is_a_missing_file(self, files_dir, log, sn):
        ret = T.UDDeltaFreqTableManager(sn).parse()
        assert (ret.RetCode, ret.RetMsg) == (RetCode.WARNING, "Delta csv not exist, skip it")
        assert log() == [("UDDeltaTbl", "WARNING", "Delta csv not exist, skip it")]

    @needs_byte_names
    def test_serial_number_of_undecodable_bytes_names_its_own_file(self, byte_files_dir, log):
        sn = os.fsdecode(b"SN-\xff\xfe")
        path = os.path.join(byte_files_dir, sn + ".csv")
        with open(path, "w") as f:
            f.write("# kHz\n12345\n")
        table = T.UDDeltaFreqTableManager(sn)
        assert table.parse().RetCode is RetCode.OK
        assert table.getUDDeltaFreq().RetData == 12345
        assert log()[0] == ("UDDeltaTbl", "INFO", "Delta csv path: %s" % path)

    @pytest.mark.parametrize("content, code", [
        (b"\xff\xfe\n1000\n", RetCode.ERROR),         # not text in the platform encoding
        (b"1" * 5000 + b"\n", RetCode.ERROR),         # more digits than the host converts
        (b"0x10\n", RetCode.ERROR),
        (b"1_000\n", RetCode.OK),                     # the host's int() takes it: 1000
    ])
    def test_hostile_file_content(self, files_dir, content, code):
        (files_dir / "SN.csv").write_bytes(content)
        assert T.UDDeltaFreqTableManager("SN").parse().RetCode is code


class TestStoreReplies:
    @pytest.fixture
    def store(self, install_db_client):
        class Server:
            table_names = []
            replies = []

            def receive(self, request, **keywords):
                return self.replies.pop(0)

        server = Server()
        install_db_client(server)
        store = T._QelTableDB("calibration", {"sn": "SN"})
        store.query("A", applySetting=False)
        return store, server

    @pytest.mark.parametrize("key", [
        "query-99999999999999999999", "query--99999999999999999999", "query-" + "9" * 4000,
        "query-\udcff", "query-1\ud800",
    ])
    def test_batch_key_far_out_of_range_or_not_a_number(self, store, key):
        store, server = store
        server.replies.append({"code": 0, "data": {"query-0": 0, key: 1}})
        with pytest.raises((IndexError, ValueError)):
            store.query("B")

    def test_out_of_range_key_keeps_its_text_in_the_message(self, store):
        store, server = store
        server.replies.append({"code": 0, "data": {"query-0": 0, "query-99999999999999999999": 1}})
        with pytest.raises(IndexError, match="query-99999999999999999999"):
            store.query("B")

    def test_reply_key_that_empties_the_reply_while_it_is_read(self, store):
        store, server = store
        reply = {}

        class Key(str):
            def replace(self, old, new):
                reply.clear()  # frees every answer the reply held
                return str.replace(self, old, new)

        reply[Key("query-1")] = ["answer", "of", "B"] * 10
        reply[Key("query-0")] = ["answer", "of", "A"] * 10
        server.replies.append({"code": 0, "data": reply})
        assert store.query("B").RetData == [["answer", "of", "A"] * 10,
                                            ["answer", "of", "B"] * 10]


LAYOUT = (2, 1, 4)


class TestCalibration:
    @pytest.mark.parametrize("sn", SURROGATE_TEXTS)
    def test_surrogate_serial_number_finds_no_file(self, files_dir, sn):
        m = T.CalibrationTableManager(sn, 28, lambda: LAYOUT)
        assert m.sn == sn
        ret = m.parse(28)
        assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_CALI_PATH,
                                             "Can not find file for Cali table")

    @needs_byte_names
    def test_files_directory_and_serial_number_of_undecodable_bytes(self, byte_files_dir,
                                                                   cali_lines):
        sn = os.fsdecode(b"SN-\xff")
        path = os.path.join(byte_files_dir, sn + "_28GHz.csv")
        with open(path, "wb") as f:
            f.write(("\n".join(cali_lines(sn="SN-@")) + "\n").encode().replace(b"@", b"\xff"))
        m = T.CalibrationTableManager(sn, 28, lambda: LAYOUT)
        assert str(m.defaultDir) == byte_files_dir
        assert m.getFrequencyList().RetData == [28.0]
        # The file holds an undecodable byte: read as the platform's text, it fails as a whole.
        ret = m.parse(28)
        assert ret.RetCode in (RetCode.OK, RetCode.ERROR_BF_CALI_PARSE)
        assert m.path_cali == path

    @pytest.mark.parametrize("row", ["X\udcff,1", "\ud800", "\udcff,\udcfe,\udcfd", "END\udcff"])
    def test_stream_row_of_unknown_key_is_skipped(self, cali_lines, row):
        m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT, fetchCsvFromFile=False)
        lines = cali_lines()
        lines.insert(len(lines) - 1, row)
        ret = m.parse(28, io.StringIO("\n".join(lines) + "\n"))
        assert (ret.RetCode, ret.RetMsg) == (RetCode.OK, "")

    @pytest.mark.parametrize("where", ["VER", "SN"])
    def test_stream_header_value_with_surrogates(self, cali_lines, log, where):
        m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT, fetchCsvFromFile=False)
        lines = [line + "\udcff" if line.startswith(where + ",") else line
                 for line in cali_lines()]
        ret = m.parse(28, io.StringIO("\n".join(lines) + "\n"))
        assert ret.RetCode is RetCode.ERROR_BF_CALI_INCOMPLTE
        assert m._CaliTable[where].endswith("\udcff")

    @pytest.mark.parametrize("key, value", [("\udcff", 1), ("k", "\ud800"), ("\udc80", ["\udcff"]),
                                            ("\ud800\udcff", None)])
    def test_update_dict_failure_path_keeps_the_texts(self, files_dir, log, key, value):
        m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT, fetchCsvFromFile=False)
        with pytest.raises(Exception, match="^__updateDict exception$"):
            m._CalibrationTableManager__updateDict([], key, value)
        assert log()[-1] == ("CaliTbl", "ERROR", "__updateDict exception with key:%s, value:%r"
                             % (key, value))

    @pytest.mark.parametrize("limit", [-1, 0])
    def test_csv_field_limit_that_refuses_every_field(self, cali_lines, caplog, limit):
        m = T.CalibrationTableManager("SN", 28, lambda: LAYOUT, fetchCsvFromFile=False)
        before = csv.field_size_limit(limit)
        try:
            ret = m.parse(28, io.StringIO("\n".join(cali_lines()) + "\n"))
        finally:
            csv.field_size_limit(before)
        assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_CALI_PARSE, "parse exception")
        assert [type(r.exc_info[1]) for r in caplog.records if r.exc_info] == [csv.Error]

    def test_board_count_far_out_of_range(self, file_manager, caplog):
        m = file_manager()
        for boards in (2 ** 64, 10 ** 30, -2 ** 64):
            assert m._getComData("TX", boards, 1, [1], [2.5], [0], ["COM_1"]) == []
        logged = [r.exc_info[1] for r in caplog.records if r.exc_info]
        assert logged and all(not isinstance(e, RuntimeError) for e in logged)


class TestKitTables:
    @needs_byte_names
    def test_kit_manager_in_a_files_directory_of_undecodable_bytes(self, byte_files_dir):
        with open(os.path.join(byte_files_dir, "LUMO_K.csv"), "w") as f:
            f.write("LUMO_NAME,K\r\nDEV_TYPE,7\r\nTYPE,1\r\n")
        m = T.LumoTableManager(7, 4)
        assert m._getLumoTablePath() == [os.path.join(byte_files_dir, "LUMO_K.csv")]
        assert isinstance(m.parse().RetCode, RetCode)
