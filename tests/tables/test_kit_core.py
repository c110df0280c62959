"""LumoTableManager: construction, field limits, kit selection and kit lookup."""
import pathlib

import pytest

from orvocore import QelUtils
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

RECORD = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0]}


def test_construction_keeps_device_values_and_reads_nothing(files_dir, write_kit, log):
    write_kit("A")
    support = [7, 9]
    manager = T.LumoTableManager(7, 16, "ignored/", 2, support, False)
    assert manager._LumoTableManager__devtype == 7
    assert manager._LumoTableManager__totol_ch == 16
    assert manager._num_polarization == 2
    assert manager._LumoTableManager__supportDevs is support
    assert manager._lumo_name == ""
    assert manager._LumoTable == {}
    assert manager._LumoTableManager__defaultDir == pathlib.Path(files_dir)
    assert isinstance(manager._LumoTableManager__defaultDir, pathlib.Path)
    assert log() == []


@pytest.mark.parametrize("total_ch, num_polar, offsets", [(4, 2, 8), (16, 1, 16), (3, 1, 3)])
def test_field_limits(files_dir, total_ch, num_polar, offsets):
    manager = T.LumoTableManager(devtype=1, total_ch=total_ch, num_polar=num_polar)
    assert manager._LumoTableManager__fieldlimit == {
        "SPACING": 2, "STEERING_H": 2, "STEERING_V": 2, "OFFSET_TX": offsets, "OFFSET_RX": offsets}


def test_default_support_list_is_one_shared_empty_list(files_dir):
    first, second = T.LumoTableManager(1, 4), T.LumoTableManager(1, 4)
    assert first._LumoTableManager__supportDevs == []
    assert first._LumoTableManager__supportDevs is second._LumoTableManager__supportDevs


def test_files_directory_is_asked_at_construction(files_dir, monkeypatch, tmp_path):
    monkeypatch.setattr(QelUtils._Utils, "_get_files_dir", staticmethod(lambda: tmp_path))
    assert T.LumoTableManager(1, 4, path="elsewhere")._LumoTableManager__defaultDir == tmp_path


def test_web_mode_has_no_files_directory(monkeypatch):
    def refuse():
        raise AssertionError("files directory asked in web mode")
    monkeypatch.setattr(QelUtils._Utils, "_get_files_dir", staticmethod(refuse))
    manager = T.LumoTableManager(1, 4, is_web_mode=True)
    with pytest.raises(AttributeError):
        manager._LumoTableManager__defaultDir
    assert manager._LumoTableManager__web_mode is True


def test_files_directory_failure_reaches_the_caller(monkeypatch):
    def broken():
        raise OSError("no package directory")
    monkeypatch.setattr(QelUtils._Utils, "_get_files_dir", staticmethod(broken))
    with pytest.raises(OSError, match="no package directory"):
        T.LumoTableManager(1, 4)


@pytest.fixture
def manager(kit_manager):
    manager = kit_manager()
    manager._LumoTable["Demo"] = RECORD
    manager._LumoTable["Other"] = {"TYPE": 0}
    return manager


def test_select_and_clear(manager, log):
    ret = manager._selectLumo("Demo")
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, "", None)
    assert manager._lumo_name == "Demo"
    assert manager._selectLumo(kitName="").RetCode is RetCode.OK
    assert manager._lumo_name == ""
    assert log() == []


@pytest.mark.parametrize("name", ["demo", "Demo ", None, ["unhashable"]])
def test_select_unknown_name_keeps_selection(manager, log, name):
    manager._selectLumo("Demo")
    ret = manager._selectLumo(name)
    message = "There is NOT matched Lumo name: %s" % (name,)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_NO_LUMO, message)
    assert manager._lumo_name == "Demo"
    assert log() == [("LumoTbl", "ERROR", message)]


def test_select_empty_name_on_empty_table(kit_manager):
    assert kit_manager()._selectLumo("").RetCode is RetCode.OK


def test_get_info_hands_out_the_tables_own_objects(manager):
    ret = manager.getLumoInfo("Demo")
    assert (ret.RetCode, ret.RetMsg) == (RetCode.OK, "")
    assert ret.RetData is RECORD
    assert manager.getLumoInfo(kitName="Demo", local=True).RetData is RECORD
    assert manager.getLumoInfo(local=True).RetData is manager._LumoTable
    assert manager.getLumoInfo("", True).RetData is manager._LumoTable
    manager._selectLumo("Other")
    assert manager.getLumoInfo().RetData is manager._LumoTable["Other"]
    assert manager.getLumoInfo("").RetData is manager._LumoTable["Other"]


def test_get_info_of_empty_table(kit_manager):
    ret = kit_manager().getLumoInfo(local=True)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, {})


def test_get_info_without_selection(manager, log):
    ret = manager.getLumoInfo()
    message = "Fail to getLumoInfo, please call selectLumo() first"
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.ERROR_BF_LUMO, message, None)
    assert log() == [("LumoTbl", "ERROR", message)]


def test_get_info_of_missing_kit_is_exception(manager, caplog, log):
    manager._selectLumo("Demo")
    del manager._LumoTable["Demo"]
    for ret in (manager.getLumoInfo(), manager.getLumoInfo("Nope"), manager.getLumoInfo([1])):
        assert (ret.RetCode, ret.RetMsg, ret.RetData) == (
            RetCode.ERROR_BF_LUMO, "getLumoInfo exception", None)
    assert [entry[1:] for entry in log()] == [("ERROR", "getLumoInfo exception")] * 3
    assert all(record.exc_info for record in caplog.records)
