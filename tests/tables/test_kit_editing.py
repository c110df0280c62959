"""LumoTableManager: setLumoInfo and its value-count checks."""
import os
import re

import pytest

from orvocore import QelUtils
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

STAMP = re.compile(r"^(.*)_\d{16}[+-]\d{4}$")
STAMPED = "Demo_2024030514070987+0800"
CHECK_FAILED = "Lumo field checking failed"
GOOD = dict(spacing=[5, "5.5"], steeringH=[-45, 45], steeringV=[-30.0, 30],
            offsetTx=[0, 1.7, -1.7, "3"], offsetRx=[4, 5, 6, 7])


def kit(**changes):
    arguments = dict(GOOD)
    arguments.update(changes)
    return arguments


def errors(log):
    return [message for _, level, message in log() if level == "ERROR"]


class Forwarder:
    def __init__(self):
        self.calls = []

    def __call__(self, **keywords):
        self.calls.append(list(keywords.items()))
        return QelUtils.RetType()


@pytest.fixture
def manager(kit_manager):
    return kit_manager()


def test_new_custom_kit_without_callback(manager, files_dir, log):
    ret = manager.setLumoInfo("Demo", **GOOD)
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.OK, "", "Demo")
    stored = manager._LumoTable["Demo"]
    assert stored == {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.5],
                      "STEERING_H": [-45.0, 45.0], "STEERING_V": [-30.0, 30.0],
                      "OFFSET_TX": [0, 1, -1, 3], "OFFSET_RX": [4, 5, 6, 7]}
    assert list(stored) == ["DEV_TYPE", "TYPE", "SPACING", "STEERING_H", "STEERING_V",
                            "OFFSET_TX", "OFFSET_RX"]
    assert [type(v) for v in stored["SPACING"] + stored["STEERING_V"]] == [float] * 4
    assert [type(v) for v in stored["OFFSET_TX"]] == [int] * 4
    assert stored["SPACING"] is not GOOD["spacing"]
    assert [entry[1:] for entry in log()] == [("DEBUG", "Set new Lumo")]
    assert list(files_dir.iterdir()) == []


def test_new_custom_kit_with_callback_is_stamped(manager):
    forward = Forwarder()
    ret = manager.setLumoInfo("Demo", callback=forward, **GOOD)
    assert STAMP.match(ret.RetData).group(1) == "Demo"
    assert list(manager._LumoTable) == [ret.RetData]
    assert forward.calls == []


def test_new_custom_kits_with_callback_never_share_a_stamp(manager, coming_stamps):
    # Every stamp of the next three seconds is another kit's already.
    *taken, following = coming_stamps(301)
    others = {}
    for stamp in taken:
        others["Demo_" + stamp] = manager._LumoTable["Demo_" + stamp] = {"TYPE": 1}
    names = [manager.setLumoInfo("Demo", callback=Forwarder(), **kit(offsetRx=[n] * 4)).RetData
             for n in range(3)]
    assert names[0] == "Demo_" + following and len(set(names)) == 3
    assert all(manager._LumoTable[name] is other for name, other in others.items())
    assert [manager._LumoTable[name]["OFFSET_RX"] for name in names] == [[n] * 4 for n in range(3)]


@pytest.mark.parametrize("custom", [0, 2, "1", None])
def test_new_official_kit(manager, log, custom):
    ret = manager.setLumoInfo("Official", custom=custom, callback=Forwarder(), **GOOD)
    assert ret.RetData == "Official"
    assert manager._LumoTable["Official"]["TYPE"] == custom
    assert [entry[1:] for entry in log()] == [("DEBUG", "WEB-Orvo loaded official Lumo")]


def test_existing_name_with_official_custom_is_skipped(manager, log):
    manager._LumoTable["Demo"] = stored = {"TYPE": 1, "NOTE": "kept"}
    ret = manager.setLumoInfo("Demo", custom=0, newKitName="Other", **GOOD)
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, "Demo")
    assert manager._LumoTable == {"Demo": {"TYPE": 1, "NOTE": "kept"}}
    assert manager._LumoTable["Demo"] is stored
    assert [entry[1:] for entry in log()] == [
        ("WARNING", "Duplicated official Lumo case -> skip it")]


def test_existing_kit_is_merged_whatever_its_type(manager, log):
    manager._LumoTable["Demo"] = stored = {"TYPE": 0, "SPACING": [1.0, 1.0], "NOTE": "kept"}
    ret = manager.setLumoInfo("Demo", dev_type=9, **kit(spacing=[2, 2, 2]))
    assert ret.RetData == "Demo" and manager._LumoTable["Demo"] is stored
    assert stored["TYPE"] == 1 and stored["DEV_TYPE"] == 9 and stored["NOTE"] == "kept"
    assert stored["SPACING"] == [2.0, 2.0, 2.0]
    assert [entry[1:] for entry in log()] == [("DEBUG", "Exist the same Lumo -> just update")]


def test_rename_of_existing_custom_kit(manager, files_dir):
    manager.setLumoInfo("Demo", **GOOD)
    manager.saveLumoFile("Demo")
    ret = manager.setLumoInfo("Demo", newKitName="Renamed", **kit(offsetRx=[1, 1, 1, 1]))
    assert ret.RetCode is RetCode.OK and STAMP.match(ret.RetData).group(1) == "Renamed"
    assert list(manager._LumoTable) == [ret.RetData]
    assert manager._LumoTable[ret.RetData]["OFFSET_RX"] == [1, 1, 1, 1]
    assert [p.name for p in files_dir.iterdir()] == ["LUMO_%s.csv" % ret.RetData]


@pytest.mark.parametrize("taken_by", ["table", "file"])
def test_rename_takes_the_next_free_stamp(manager, files_dir, coming_stamps, taken_by):
    manager.setLumoInfo("Demo", **GOOD)
    manager.saveLumoFile("Demo")
    # Every stamp of the next three seconds is taken by another kit's entry or file.
    *taken, following = coming_stamps(301)
    others = {}
    for stamp in taken:
        name = "New_" + stamp
        if taken_by == "table":
            others[name] = manager._LumoTable[name] = {"TYPE": 0}
        else:
            (files_dir / ("LUMO_%s.csv" % name)).write_bytes(b"another kit")
    ret = manager.setLumoInfo("Demo", newKitName="New", **kit(offsetRx=[1, 1, 1, 1]))
    assert (ret.RetCode, ret.RetData) == (RetCode.OK, "New_" + following)
    assert list(manager._LumoTable) == list(others) + [ret.RetData]
    assert all(manager._LumoTable[name] is other for name, other in others.items())
    assert manager._LumoTable[ret.RetData]["OFFSET_RX"] == [1, 1, 1, 1]
    new_file = "LUMO_%s.csv" % ret.RetData
    assert sorted(p.name for p in files_dir.iterdir()) == sorted(
        [new_file] + ["LUMO_New_%s.csv" % stamp for stamp in taken if taken_by == "file"])
    assert all(p.read_bytes() == b"another kit" for p in files_dir.iterdir() if p.name != new_file)


def test_rename_of_a_kit_never_saved_writes_nothing(manager, files_dir, caplog):
    manager.setLumoInfo("Old", **GOOD)
    ret = manager.setLumoInfo("Old", newKitName="New", **GOOD)
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.ERROR_BF_LUMO, "exception", None)
    assert list(files_dir.iterdir()) == []
    # As a deletion of a kit without file: the old name has left the table.
    names = list(manager._LumoTable)
    assert len(names) == 1 and STAMP.match(names[0]).group(1) == "New"
    assert [(r.levelname, r.getMessage(), bool(r.exc_info)) for r in caplog.records][-2:] == [
        ("ERROR", "exception", True), ("ERROR", "Rename file failed", False)]


@pytest.mark.parametrize("mode, old", [("web", "Old"), ("file", "a/b")])
def test_rename_without_a_kit_file_to_remove_drops_the_old_kit(kit_manager, files_dir, mode, old):
    # No kit file can be named (web mode without a forwarder, or a name that is no file name):
    # the rename fails as the old kit's deletion does, which takes it out of the table first.
    manager = kit_manager(is_web_mode=(mode == "web"))
    manager.setLumoInfo(old, **GOOD)
    ret = manager.setLumoInfo(old, newKitName="New", **GOOD)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    names = list(manager._LumoTable)
    assert len(names) == 1 and STAMP.match(names[0]).group(1) == "New"
    assert list(files_dir.glob("*")) == []


def test_forwarded_rename(manager):
    manager._LumoTable["Demo_2024030514070987+0800"] = {"TYPE": 1}
    forward = Forwarder()
    ret = manager.setLumoInfo("Demo_2024030514070987+0800", newKitName="Demo", callback=forward,
                              **GOOD)
    assert [call[:2] for call in forward.calls] == [
        [("func_name", "deleteLumoInfo"), ("kitName", "Demo_2024030514070987+0800")],
        [("func_name", "saveLumoFile"), ("kitName", ret.RetData)]]
    assert forward.calls[1][3][1] is manager._LumoTable[ret.RetData]


def kits_and_files(manager, files_dir):
    return (list(manager._LumoTable), manager.getLumoList().RetData,
            {path.name: path.read_bytes() for path in files_dir.iterdir()})


@pytest.mark.parametrize("forwarded", [False, True])
@pytest.mark.parametrize("kit_name, refusal", [
    ("Official", "Official must be customized Lumo for deletion"),
    # The host's os.path.lexists, asked while the new name is chosen, takes the kit out of the
    # table (another thread, say).
    (STAMPED, STAMPED + " not exist in list"),
])
def test_refused_rename_changes_nothing(manager, write_kit, kit_rows, files_dir, monkeypatch,
                                        log, forwarded, kit_name, refusal):
    write_kit("Official", kit_rows(name="Official", kind=0))
    write_kit(STAMPED, kit_rows(name=STAMPED, kind=1))
    assert manager.parse().RetCode is RetCode.OK
    official = manager._LumoTable["Official"]
    before = kits_and_files(manager, files_dir)
    real_lexists = os.path.lexists

    def lexists(path):
        if kit_name == STAMPED:
            manager._LumoTable.pop(STAMPED, None)
        return real_lexists(path)

    monkeypatch.setattr(os.path, "lexists", lexists)
    forward = Forwarder()
    ret = manager.setLumoInfo(kit_name, newKitName="Mine", callback=forward if forwarded else None,
                              **GOOD)
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.ERROR_BF_LUMO, refusal, None)
    names, listed, files = before
    gone = [STAMPED] if kit_name == STAMPED else []
    expected = ([name for name in names if name not in gone],
                [name for name in listed if name not in gone], files)
    assert kits_and_files(manager, files_dir) == expected
    assert manager._LumoTable["Official"] is official
    assert errors(log) == [refusal, "Rename file failed"]
    assert forward.calls == []


@pytest.mark.parametrize("changes, failed", [
    (dict(spacing=[1, 2, 3], steeringH=[1]), ["SPACING"]),
    (dict(steeringH=[1], offsetRx=[1]), ["STEERING_H", "OFFSET_RX"]),
    (dict(steeringV=[], offsetTx=[1] * 5), ["STEERING_V", "OFFSET_TX"]),
    (dict(offsetTx={"H": [1, 2], "V": [3]}, offsetRx={}), ["OFFSET_TX", "OFFSET_RX"]),
])
def test_count_checks(manager, log, changes, failed):
    manager._LumoTable["Demo"] = stored = {"TYPE": 1}
    ret = manager.setLumoInfo("Demo", **kit(**changes))
    assert (ret.RetCode, ret.RetData) == (RetCode.ERROR_BF_LUMO, None)
    assert ret.RetMsg == CHECK_FAILED + ": " + str(failed)
    assert manager._LumoTable == {"Demo": {"TYPE": 1}} and manager._LumoTable["Demo"] is stored
    assert len(errors(log)) == len(failed)


def test_count_error_lines(manager, log):
    manager.setLumoInfo("Demo", **kit(spacing=[1], offsetTx={"H": [1, 2, 3]}))
    assert errors(log) == ["setLumoInfo: Wrong counts:1 of value for field: SPACING",
                           "setLumoInfo: Wrong counts:3 of value for dict field: OFFSET_TX"]


@pytest.mark.parametrize("offsets, passes", [
    ({"HORIZON": list(range(16)), "VERTICAL": list(range(16))}, True),
    (list(range(32)), True),
    (list(range(16)), False),
])
def test_two_polarisation_limits(files_dir, offsets, passes):
    manager = T.LumoTableManager(7, 16, num_polar=2)
    ret = manager.setLumoInfo("K", [1, 1], [1, 1], [1, 1], offsets, offsets)
    assert (ret.RetCode is RetCode.OK) is passes
    if passes:
        assert manager._LumoTable["K"]["OFFSET_TX"] == offsets
        assert manager._LumoTable["K"]["OFFSET_TX"] is not offsets


def test_device_type_given_skips_the_checks(manager):
    ret = manager.setLumoInfo("Demo", dev_type=3, **kit(spacing=[1, 2, 3], offsetTx=[1]))
    assert ret.RetCode is RetCode.OK
    assert manager._LumoTable["Demo"]["DEV_TYPE"] == 3
    assert manager._LumoTable["Demo"]["SPACING"] == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("dev_type", [None, 3])
@pytest.mark.parametrize("changes", [
    dict(offsetTx=None), dict(offsetRx=5), dict(spacing=["x", 1]), dict(offsetTx=[1, 2, 3, "y"]),
    dict(offsetTx={"H": (1, 2, 3, 4)}), dict(offsetRx=(4, 5, 6, 7)),
])
def test_conversion_failures_are_exception(manager, caplog, dev_type, changes):
    ret = manager.setLumoInfo("Demo", dev_type=dev_type, **kit(**changes))
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.ERROR_BF_LUMO, "exception", None)
    assert caplog.records[-1].getMessage() == "exception" and caplog.records[-1].exc_info
    assert manager._LumoTable == {}


@pytest.mark.parametrize("arguments", [
    kit(kitName=None), kit(kitName=5), kit(kitName="K", spacing=(1, 2)),
    kit(kitName="K", steeringH=None), kit(kitName="K", steeringV="12"),
    {"kitName": "K", "spacing": [1, 1]},
])
def test_wrong_argument_kinds_raise(manager, log, arguments):
    with pytest.raises(TypeError):
        manager.setLumoInfo(**arguments)
    assert manager._LumoTable == {} and log() == []


def test_conversion_reads_a_snapshot(manager):
    values = [1, 2]

    class Shrinking:
        def __float__(self):
            values.clear()
            return 3.0
    values[1] = Shrinking()
    ret = manager.setLumoInfo("K", **kit(spacing=values))
    assert ret.RetCode is RetCode.OK and manager._LumoTable["K"]["SPACING"] == [1.0, 3.0]


def test_selection_is_not_changed(manager):
    manager.setLumoInfo("Demo", **GOOD)
    manager._selectLumo("Demo")
    manager.setLumoInfo("Demo", newKitName="Other", **GOOD)
    assert manager._lumo_name == "Demo"


def test_private_field_check(manager, log):
    check = manager._LumoTableManager__checkLumoField
    assert check("SPACING", [1, 2]) is True
    assert check(field_name="OFFSET_TX", field={"H": [1, 2], "V": [3, 4]}) is True
    assert check("STEERING_V", [1]) is False
    assert errors(log) == ["setLumoInfo: Wrong counts:1 of value for field: STEERING_V"]
