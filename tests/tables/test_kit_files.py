"""LumoTableManager: kit files written, replaced and deleted, and the kit forwarder."""
import os

import pytest

from orvocore import QelUtils
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

STAMPED = "Demo_2024030514070987+0800"
DEMO_FILE = (b"LUMO_NAME,Demo\r\nDEV_TYPE,7\r\nTYPE,1\r\nSPACING,5.0,5.0\r\n"
             b"STEERING_H,-45.0,45.0\r\nSTEERING_V,-45.0,45.0\r\n"
             b"OFFSET_TX,0,5,15,10\r\nOFFSET_RX,0,5,15,10\r\n")
EXCEPTION = (RetCode.ERROR_BF_LUMO, "exception")


def record(kind=1, **changes):
    out = {"DEV_TYPE": 7, "TYPE": kind, "SPACING": [5.0, 5.0], "STEERING_H": [-45.0, 45.0],
           "STEERING_V": [-45.0, 45.0], "OFFSET_TX": [0, 5, 15, 10], "OFFSET_RX": [0, 5, 15, 10]}
    out.update(changes)
    return out


def outcome(ret):
    return ret.RetCode, ret.RetMsg


def kit_files(files_dir):
    return sorted(os.listdir(files_dir))


class Forwarder:
    """A kit forwarder: records each call's keywords in order and answers `answer`."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer if answer is not None else QelUtils.RetType()

    def __call__(self, *args, **keywords):
        assert args == ()
        self.calls.append(list(keywords.items()))
        return self.answer


@pytest.fixture
def manager(kit_manager):
    manager = kit_manager()
    manager._LumoTable["Demo"] = record()
    return manager


def test_saved_file_text(manager, files_dir, log):
    ret = manager.saveLumoFile("Demo")
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, "", None)
    path = files_dir / "LUMO_Demo.csv"
    assert path.read_bytes() == DEMO_FILE
    assert log() == [("LumoTbl", "INFO", "Ready to save %s" % path)]
    assert kit_files(files_dir) == ["LUMO_Demo.csv"]  # no temporary file left behind


def test_cells_as_the_host_writes_them(manager, files_dir):
    name = 'Ström, "Gen2"'
    manager._LumoTable[name] = record(
        DEV_TYPE=-3, TYPE=None, SPACING=[1e-05, 1e16], STEERING_H=[0.25, -0.0],
        STEERING_V=["a\nb", True], OFFSET_TX=[-1, 2 ** 70, 0, 3])
    assert manager.saveLumoFile(name).RetCode is RetCode.OK
    text = (files_dir / ("LUMO_%s.csv" % name)).read_bytes().decode("utf-8")
    assert text.split("\r\n")[:7] == [
        'LUMO_NAME,"Ström, ""Gen2"""', "DEV_TYPE,-3", "TYPE,", "SPACING,1e-05,1e+16",
        "STEERING_H,0.25,-0.0", 'STEERING_V,"a\nb",True', "OFFSET_TX,-1,%d,0,3" % 2 ** 70]


def test_save_replaces_an_existing_file(manager, files_dir):
    path = files_dir / "LUMO_Demo.csv"
    path.write_bytes(b"old content that is longer than the new kit file" * 10)
    assert manager.saveLumoFile("Demo").RetCode is RetCode.OK
    assert path.read_bytes() == DEMO_FILE


@pytest.mark.parametrize("missing", ["DEV_TYPE", "STEERING_V", "OFFSET_RX"])
def test_failed_write_keeps_the_previous_file(manager, files_dir, caplog, missing):
    path = files_dir / "LUMO_Demo.csv"
    path.write_bytes(b"previous")
    del manager._LumoTable["Demo"][missing]
    assert outcome(manager.saveLumoFile("Demo")) == EXCEPTION
    assert path.read_bytes() == b"previous"
    assert kit_files(files_dir) == ["LUMO_Demo.csv"]
    assert caplog.records[-1].exc_info and caplog.records[-1].getMessage() == "exception"


def test_save_without_name_uses_the_selection(manager, files_dir, log):
    ret = manager.saveLumoFile()
    message = "Fail to save, please call selectLumo() first or assign lumo name"
    assert outcome(ret) == (RetCode.ERROR_BF_LUMO, message)
    assert log() == [("LumoTbl", "ERROR", message)] and kit_files(files_dir) == []
    manager._selectLumo("Demo")
    assert manager.saveLumoFile().RetCode is RetCode.OK
    assert (files_dir / "LUMO_Demo.csv").read_bytes() == DEMO_FILE


def test_checked_save_of_unlisted_name(manager, files_dir, log):
    ret = manager.saveLumoFile("Nope", context=record())
    assert outcome(ret) == (RetCode.ERROR_BF_LUMO, "Nope not exist in list")
    assert log() == [("LumoTbl", "ERROR", "Nope not exist in list")]
    assert kit_files(files_dir) == []


def test_unchecked_save_writes_context(manager, files_dir):
    assert manager.saveLumoFile("Demo", check=False, context=record(kind=0)).RetCode is RetCode.OK
    assert b"TYPE,0\r\n" in (files_dir / "LUMO_Demo.csv").read_bytes()
    assert manager.saveLumoFile(kitName="New", check=False, context=record()).RetCode is RetCode.OK
    assert (files_dir / "LUMO_New.csv").read_bytes() == DEMO_FILE.replace(b",Demo", b",New")
    assert "New" not in manager._LumoTable


def test_checked_save_on_empty_table_reads_the_kit_files(kit_manager, write_kit, files_dir):
    write_kit("x", [("LUMO_NAME", STAMPED), ("DEV_TYPE", 7), ("TYPE", 0)])
    manager = kit_manager()
    assert manager.saveLumoFile(STAMPED, context=record()).RetCode is RetCode.OK
    assert list(manager._LumoTable) == [STAMPED]
    assert (files_dir / ("LUMO_%s.csv" % STAMPED)).exists()


@pytest.mark.parametrize("answer, plain", [
    (QelUtils.RetType(msg="saved remotely", data={"x": 1}), True),
    (QelUtils.RetType(RetCode.ERROR_BF_LUMO, "remote refused"), False),
])
def test_forwarded_save(manager, files_dir, log, answer, plain):
    forward = Forwarder(answer)
    ret = manager.saveLumoFile("Demo", callback=forward, context={"ignored": 1})
    table_record = manager._LumoTable["Demo"]
    assert forward.calls == [[("func_name", "saveLumoFile"), ("kitName", "Demo"),
                              ("check", False), ("context", table_record)]]
    assert forward.calls[0][3][1] is table_record
    if plain:
        assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, "", None)
    else:
        assert ret is answer
    assert kit_files(files_dir) == []
    assert log() == [("LumoTbl", "INFO", "Forward to saving Lumo")]


def test_forwarder_error_is_exception(manager, caplog):
    def broken(**keywords):
        raise RuntimeError("link down")
    assert outcome(manager.saveLumoFile("Demo", broken)) == EXCEPTION
    assert outcome(manager.deleteLumoInfo("Demo", broken)) == EXCEPTION
    assert "Demo" not in manager._LumoTable


def test_web_mode_save_and_delete_need_a_forwarder(files_dir):
    manager = T.LumoTableManager(7, 4, is_web_mode=True)
    manager._LumoTable["Demo"] = record()
    assert outcome(manager.saveLumoFile("Demo")) == EXCEPTION
    assert outcome(manager.deleteLumoInfo("Demo")) == EXCEPTION
    assert manager._LumoTable == {}
    manager._LumoTable["Demo"] = record()
    forward = Forwarder()
    assert manager.saveLumoFile("Demo", forward).RetCode is RetCode.OK
    assert manager.deleteLumoInfo("Demo", forward).RetCode is RetCode.OK
    assert [call[0][1] for call in forward.calls] == ["saveLumoFile", "deleteLumoInfo"]
    assert kit_files(files_dir) == []


def test_delete_custom_kit(manager, files_dir, log):
    path = files_dir / "LUMO_Demo.csv"
    path.write_bytes(DEMO_FILE)
    assert outcome(manager.deleteLumoInfo(kitName="Demo")) == (RetCode.OK, "")
    assert not path.exists() and manager._LumoTable == {}
    assert log() == [("LumoTbl", "INFO", "Deleted %s" % path)]


def test_delete_official_kit_is_refused(manager, files_dir, log):
    manager._LumoTable["Demo"]["TYPE"] = 0
    (files_dir / "LUMO_Demo.csv").write_bytes(DEMO_FILE)
    message = "Demo must be customized Lumo for deletion"
    assert outcome(manager.deleteLumoInfo("Demo")) == (RetCode.ERROR_BF_LUMO, message)
    assert "Demo" in manager._LumoTable and kit_files(files_dir) == ["LUMO_Demo.csv"]
    assert log() == [("LumoTbl", "ERROR", message)]


def test_delete_unlisted_and_typeless_kits(manager, files_dir):
    assert outcome(manager.deleteLumoInfo("Nope")) == (
        RetCode.ERROR_BF_LUMO, "Nope not exist in list")
    manager._LumoTable["Bare"] = {}
    assert outcome(manager.deleteLumoInfo("Bare")) == EXCEPTION
    assert "Bare" in manager._LumoTable


def test_checked_delete_without_file_still_drops_the_entry(manager):
    assert outcome(manager.deleteLumoInfo("Demo")) == EXCEPTION
    assert manager._LumoTable == {}


def test_unchecked_delete_keeps_the_table(manager, files_dir):
    (files_dir / "LUMO_Demo.csv").write_bytes(DEMO_FILE)
    assert manager.deleteLumoInfo("Demo", check=False).RetCode is RetCode.OK
    assert "Demo" in manager._LumoTable and kit_files(files_dir) == []


def test_forwarded_delete_returns_the_forwarders_record(manager, files_dir, log):
    (files_dir / "LUMO_Demo.csv").write_bytes(DEMO_FILE)
    answer = QelUtils.RetType(msg="gone", data=[1])
    forward = Forwarder(answer)
    assert manager.deleteLumoInfo("Demo", forward) is answer
    assert forward.calls == [[("func_name", "deleteLumoInfo"), ("kitName", "Demo"),
                              ("check", False)]]
    assert manager._LumoTable == {} and kit_files(files_dir) == ["LUMO_Demo.csv"]
    assert log() == [("LumoTbl", "INFO", "Forward to deleting Lumo")]


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "../Demo", "a\\b", "a\0b", None, 5])
def test_unsafe_names_touch_no_file(kit_manager, files_dir, name):
    (files_dir / "LUMO_Demo.csv").write_bytes(DEMO_FILE)
    (files_dir / "sub").mkdir()
    manager = kit_manager()
    if isinstance(name, str):
        manager._LumoTable[name] = record()
    assert outcome(manager.saveLumoFile(name, check=False, context=record())) == EXCEPTION
    assert outcome(manager.deleteLumoInfo(name, check=False)) == EXCEPTION
    assert kit_files(files_dir) == ["LUMO_Demo.csv", "sub"]
    assert os.listdir(files_dir / "sub") == []
    assert kit_files(files_dir.parent) == ["files"]


def test_private_row_writer(manager):
    class Writer:
        rows = []

        def writerow(self, row):
            self.rows.append(row)
    kit = {"SPACING": [1.0, 2.0], "TYPE": 1, "OFFSET_TX": {"H": [1, 2], "V": [3, 4]}}
    for field in kit:
        manager._LumoTableManager__writeCSVRow(Writer(), kit, field)
    assert Writer.rows == [["SPACING", 1.0, 2.0], ["TYPE", 1], ["OFFSET_TX", 1, 2, 3, 4]]
    assert kit["SPACING"] == [1.0, 2.0]


# --- Renaming ------------------------------------------------------------------------------------

def rename(manager, old, new, callback=None):
    manager._LumoTable[new] = manager._LumoTable.get(old, record())
    return manager._LumoTableManager__renameLumo(oldName=old, newName=new, callback=callback)


def test_rename_moves_the_file_then_rewrites_its_name_row(manager, files_dir, log):
    assert manager.saveLumoFile("Demo").RetCode is RetCode.OK
    assert (files_dir / "LUMO_Demo.csv").read_bytes() == DEMO_FILE
    saved = len(log())
    assert outcome(rename(manager, "Demo", STAMPED)) == (RetCode.OK, "")
    assert list(manager._LumoTable) == [STAMPED]
    assert kit_files(files_dir) == ["LUMO_%s.csv" % STAMPED]
    assert (files_dir / ("LUMO_%s.csv" % STAMPED)).read_bytes() == DEMO_FILE.replace(
        b",Demo\r", b"," + STAMPED.encode() + b"\r")
    assert [line for _, _, line in log()[saved:]] == [
        "Rename Lumo -> delete old then add new one",
        "Deleted %s" % (files_dir / "LUMO_Demo.csv"),
        "Ready to save %s" % (files_dir / ("LUMO_%s.csv" % STAMPED))]


def test_rename_of_official_kit_is_refused(manager, files_dir):
    manager._LumoTable["Demo"]["TYPE"] = 0
    ret = rename(manager, "Demo", STAMPED)
    assert outcome(ret) == (RetCode.ERROR_BF_LUMO, "Demo must be customized Lumo for deletion")
    assert list(manager._LumoTable) == ["Demo", STAMPED] and kit_files(files_dir) == []


def test_rename_whose_save_fails_keeps_the_old_kit(manager, files_dir):
    assert manager.saveLumoFile("Demo").RetCode is RetCode.OK
    assert outcome(rename(manager, "Demo", "bad/name")) == EXCEPTION
    assert list(manager._LumoTable) == ["Demo", "bad/name"]
    assert kit_files(files_dir) == ["LUMO_Demo.csv"]


def test_rename_whose_old_file_is_missing(manager, files_dir):
    # The deletion fails first, so nothing is saved; the old name has left the table.
    assert outcome(rename(manager, "Demo", STAMPED)) == EXCEPTION
    assert list(manager._LumoTable) == [STAMPED]
    assert kit_files(files_dir) == []


def test_forwarded_rename_keeps_the_remote_protocol(manager, files_dir):
    (files_dir / "LUMO_Demo.csv").write_bytes(DEMO_FILE)
    forward = Forwarder()
    assert rename(manager, "Demo", STAMPED, forward).RetCode is RetCode.OK
    assert forward.calls == [
        [("func_name", "deleteLumoInfo"), ("kitName", "Demo"), ("check", False)],
        [("func_name", "saveLumoFile"), ("kitName", STAMPED), ("check", False),
         ("context", manager._LumoTable[STAMPED])]]
    assert list(manager._LumoTable) == [STAMPED] and kit_files(files_dir) == ["LUMO_Demo.csv"]


def test_forwarded_rename_stops_at_a_failed_deletion(manager):
    answer = QelUtils.RetType(RetCode.ERROR_BF_LUMO, "remote refused")
    forward = Forwarder(answer)
    assert rename(manager, "Demo", STAMPED, forward) is answer
    assert len(forward.calls) == 1 and list(manager._LumoTable) == [STAMPED]



def test_checked_delete_on_empty_table_reads_the_kit_files(kit_manager, write_kit, files_dir):
    write_kit(STAMPED, [("LUMO_NAME", STAMPED), ("TYPE", 1)])
    manager = kit_manager()
    assert manager.deleteLumoInfo(STAMPED).RetCode is RetCode.OK
    assert manager._LumoTable == {} and kit_files(files_dir) == []


def test_unsafe_name_from_the_kit_list_provider(kit_manager, files_dir):
    manager = kit_manager()
    provided = {"../Escape": record(), "Fine": record()}
    manager.getLumoList(callback=lambda *args: QelUtils.RetType(data=provided))
    assert outcome(manager.saveLumoFile("../Escape")) == EXCEPTION
    assert outcome(manager.deleteLumoInfo("../Escape")) == EXCEPTION
    assert kit_files(files_dir.parent) == ["files"] and kit_files(files_dir) == []
    assert manager.saveLumoFile("Fine").RetCode is RetCode.OK
    assert kit_files(files_dir) == ["LUMO_Fine.csv"]


def test_non_ascii_kit_round_trip(kit_manager, files_dir):
    name = "Антенна_2024030514070987+0800"
    writer = kit_manager()
    writer._LumoTable[name] = record()
    assert writer.saveLumoFile(name).RetCode is RetCode.OK
    assert (files_dir / ("LUMO_%s.csv" % name)).read_bytes().startswith(
        ("LUMO_NAME,%s\r\n" % name).encode("utf-8"))
    reader = kit_manager()
    assert reader.getLumoList().RetData == [name]
    assert reader._LumoTable[name] == record()


@pytest.mark.parametrize("unit", ["k", "\u00e4"])
def test_longest_legal_kit_file_name_round_trip(kit_manager, files_dir, unit):
    limit = os.pathconf(files_dir, "PC_NAME_MAX")
    stamp = STAMPED[len("Demo"):]  # a custom kit's name keeps its time stamp when read back
    spare = limit - len("LUMO_.csv") - len(stamp)
    size = len(unit.encode())
    name = unit * (spare // size) + "k" * (spare % size) + stamp
    path = files_dir / ("LUMO_%s.csv" % name)
    assert len(path.name.encode()) == limit
    writer = kit_manager()
    writer._LumoTable[name] = record()
    assert outcome(writer.saveLumoFile(name)) == (RetCode.OK, "")
    assert path.read_bytes() == DEMO_FILE.replace(b"Demo", name.encode())
    assert kit_files(files_dir) == [path.name]
    reader = kit_manager()
    assert reader.getLumoList().RetData == [name]
    assert reader._LumoTable[name] == record()
