"""Beam and kit files are replaced whole, yet keep what an in-place write keeps: a file that cannot
be written is not saved, a symbolic link stays a link, and the mode, owner and group stay."""
import json
import os
import stat
import subprocess
import sys
import threading
import time

import pytest

from orvocore.QelPublic import RetCode

BEAM_FAILED = (RetCode.ERROR_BF_BEAM_FILE, "BeamFile saving exception")
KIT_FAILED = (RetCode.ERROR_BF_LUMO, "exception")


def outcome(ret):
    return ret.RetCode, ret.RetMsg


@pytest.fixture
def kits(kit_manager):
    manager = kit_manager()
    manager._LumoTable["Demo"] = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0],
                                  "STEERING_H": [-45.0, 45.0], "STEERING_V": [-45.0, 45.0],
                                  "OFFSET_TX": [1, 2, 3, 4], "OFFSET_RX": [0, 5, 15, 10]}
    return manager


# Run as an unprivileged user: a suite run by root could write any file. The child imports and
# exercises everything as the suite's user first (a root child drops to "nobody" only then), so
# that nothing is read from a place that user cannot reach; from then on it works in its current
# directory with relative paths.
READ_ONLY_PROBE = r"""
import json, os, sys
from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

def beams():
    m = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None)
    return m, m._load(28.0)

def kits():
    m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
    m._LumoTable["Demo"] = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0],
                            "STEERING_H": [-45.0, 45.0], "STEERING_V": [-45.0, 45.0],
                            "OFFSET_TX": [9, 9, 9, 9], "OFFSET_RX": [0, 5, 15, 10]}
    return m

os.chdir(sys.argv[1])
os.environ["ORVOCORE_FILES_DIR"] = "files"
os.mkdir("files")
os.chmod("files", 0o777)
assert beams()[1].RetCode is RetCode.OK and kits().saveLumoFile("Demo").RetCode is RetCode.OK
os.chmod("files/BeamTable", 0o777)
beam_file = "files/BeamTable/" + os.listdir("files/BeamTable")[0]
with open(beam_file, "w") as f:
    json.dump({"VERSION": "v1.0.0", "SN": "S", "TX": {}, "RX": {}}, f)
for path in (beam_file, "files/LUMO_Demo.csv"):
    os.chmod(path, 0o444)
before = {path: open(path, "rb").read() for path in (beam_file, "files/LUMO_Demo.csv")}
# A directory that takes no new file, around a kit file that may be written.
os.mkdir("locked")
with open("locked/LUMO_Demo.csv", "wb") as f:
    f.write(b"old")
os.chmod("locked/LUMO_Demo.csv", 0o666)
os.chmod("locked", 0o555)
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)

m, loaded = beams()
saved = kits().saveLumoFile("Demo")
os.environ["ORVOCORE_FILES_DIR"] = "locked"
in_place = kits().saveLumoFile("Demo")
print(json.dumps({
    "user": os.geteuid(),
    "load": [int(loaded.RetCode), loaded.RetMsg],
    "table": m._BeamTable,
    "kit_save": [int(saved.RetCode), saved.RetMsg],
    "unchanged": all(open(p, "rb").read() == data for p, data in before.items()),
    "modes": sorted(oct(os.stat(p).st_mode & 0o7777) for p in before),
    "beam_dir": sorted(os.listdir("files/BeamTable")),
    "files_dir": sorted(os.listdir("files")),
    "in_place": [int(in_place.RetCode), os.listdir("locked"),
                 open("locked/LUMO_Demo.csv", "rb").read().decode()],
}))
"""


def test_a_file_that_cannot_be_written_is_not_replaced(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    work.chmod(0o777)
    done = subprocess.run([sys.executable, "-c", READ_ONLY_PROBE, str(work)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["user"] != 0
    # _load reads the table, then fails at writing it back, as an in-place write would.
    assert tuple(seen["load"]) == (int(BEAM_FAILED[0]), BEAM_FAILED[1])
    assert seen["table"]["VERSION"] == "v1.0.0" and seen["table"]["SN"] == "S"
    assert tuple(seen["kit_save"]) == (int(KIT_FAILED[0]), KIT_FAILED[1])
    assert seen["unchanged"] and seen["modes"] == ["0o444", "0o444"]
    assert seen["beam_dir"] == ["Beam_Configuration_S_28GHz.json"]
    assert seen["files_dir"] == ["BeamTable", "LUMO_Demo.csv"]
    # A writable file in a directory that takes no temporary file is written in place.
    code, listing, text = seen["in_place"]
    assert (code, listing) == (int(RetCode.OK), ["LUMO_Demo.csv"])
    assert text.startswith("LUMO_NAME,Demo\r\n") and "OFFSET_TX,9,9,9,9\r\n" in text


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another user")
def test_owner_group_and_mode_are_kept_and_root_writes_a_read_only_file(kits, files_dir):
    path = files_dir / "LUMO_Demo.csv"
    path.write_bytes(b"old kit\r\n")
    os.chown(path, 4321, 8765)
    path.chmod(0o2444)  # read-only, with a set-id bit that a change of owner would clear
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    status = path.stat()
    assert (status.st_uid, status.st_gid, status.st_mode & 0o7777) == (4321, 8765, 0o2444)
    assert b"OFFSET_TX,1,2,3,4\r\n" in path.read_bytes()


@pytest.mark.parametrize("target", ["direct", "relative", "chained"])
def test_a_link_stays_and_the_file_it_names_is_replaced(kits, files_dir, tmp_path, target):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    real = elsewhere / "kit.csv"
    real.write_bytes(b"old kit\r\n")
    real.chmod(0o640)
    link = files_dir / "LUMO_Demo.csv"
    if target == "direct":
        link.symlink_to(real)
    elif target == "relative":
        link.symlink_to(os.path.join("..", "elsewhere", "kit.csv"))
    else:
        (files_dir / "hop.csv").symlink_to(real)
        link.symlink_to("hop.csv")
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert link.is_symlink() and os.path.samefile(link, real)
    assert b"OFFSET_TX,1,2,3,4\r\n" in real.read_bytes()
    assert real.stat().st_mode & 0o7777 == 0o640
    assert os.listdir(elsewhere) == ["kit.csv"]  # no temporary file left beside it


def test_a_dangling_link_is_followed_as_an_open_would(kits, files_dir, tmp_path):
    real = tmp_path / "made.csv"
    link = files_dir / "LUMO_Demo.csv"
    link.symlink_to(real)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert link.is_symlink() and b"OFFSET_TX,1,2,3,4\r\n" in real.read_bytes()


def test_a_beam_file_behind_a_link(beam_manager, beam_file, tmp_path):
    m, _ = beam_manager()
    real = tmp_path / "beams.json"
    os.replace(beam_file(), real)
    beam_file().symlink_to(real)
    again, _ = beam_manager()
    assert again._saveToBeamTableFile(new_table={"X": 1}).RetCode is RetCode.OK
    assert beam_file().is_symlink() and real.read_bytes() == b'{\n  "X": 1\n}'


def test_a_directory_in_the_files_place_fails_untouched(kits, files_dir):
    (files_dir / "LUMO_Demo.csv").mkdir()
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    assert (files_dir / "LUMO_Demo.csv").is_dir() and os.listdir(files_dir) == ["LUMO_Demo.csv"]


def test_a_device_or_fifo_is_written_into_never_replaced(kits, files_dir, tmp_path):
    # A link to a device: written into as an in-place write would, the device left in place.
    (files_dir / "LUMO_Demo.csv").symlink_to(os.devnull)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)
    # A FIFO with a reader gets the text; without one the save fails rather than blocks.
    fifo = files_dir / "LUMO_Demo.csv"
    fifo.unlink()
    os.mkfifo(fifo)
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    for _ in range(500):  # until the reader has opened its end
        ret = kits.saveLumoFile("Demo")
        if ret.RetCode is RetCode.OK:
            break
        time.sleep(0.01)
    reader.join(10)
    assert ret.RetCode is RetCode.OK and stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert received[0].startswith(b"LUMO_NAME,Demo\r\n")
    assert os.listdir(files_dir) == ["LUMO_Demo.csv"]
