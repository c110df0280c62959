"""Saving beam and kit files: a file is replaced only where nothing is lost by it, a missing one is
created without ever replacing a name that appeared meanwhile, and everything else is written in
place; never less safe than a plain in-place write."""
import errno
import fcntl
import os
import stat
import struct
import subprocess
import sys
import threading
import time

import pytest

from orvocore.QelPublic import RetCode

BEAM_FAILED = (RetCode.ERROR_BF_BEAM_FILE, "BeamFile saving exception")
KIT_FAILED = (RetCode.ERROR_BF_LUMO, "exception")
ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not ROOT, reason="only root makes files of another user")


def outcome(ret):
    return ret.RetCode, ret.RetMsg


def saved_kit(data, offsets=(1, 2, 3, 4)):
    text = data.decode() if isinstance(data, bytes) else data
    return text.startswith("LUMO_NAME,Demo\r\n") and (
        "OFFSET_TX,%s\r\n" % ",".join(map(str, offsets))) in text


@pytest.fixture
def kits(kit_manager):
    manager = kit_manager()
    manager._LumoTable["Demo"] = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0],
                                  "STEERING_H": [-45.0, 45.0], "STEERING_V": [-45.0, 45.0],
                                  "OFFSET_TX": [1, 2, 3, 4], "OFFSET_RX": [0, 5, 15, 10]}
    return manager


@pytest.fixture
def kit_file(files_dir):
    path = files_dir / "LUMO_Demo.csv"
    path.write_bytes(b"an old kit, longer than the new one\r\n" * 20)
    return path


# --- Files another user acts on ---------------------------------------------------------------

READ_ONLY = r"""
def beams():
    m = T.BeamPatternTableManager("S", 9, 8, (1, 1, 4), None)
    return m, m._load(28.0)

os.environ["ORVOCORE_FILES_DIR"] = "files"
m, loaded = beams()
seen["load"] = outcome(loaded)
seen["table"] = m._BeamTable
seen["kit_save"] = outcome(kits().saveLumoFile("Demo"))
os.environ["ORVOCORE_FILES_DIR"] = "locked"
seen["in_place"] = outcome(kits().saveLumoFile("Demo"))
"""


def test_a_file_that_cannot_be_written_is_not_saved(other_user, beam_manager, kit_manager,
                                                    monkeypatch):
    work = other_user.work
    files = work / "files"
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(files))
    assert beam_manager()[0]._load(28.0).RetCode is RetCode.OK  # creates the beam file
    [beam_file] = (files / "BeamTable").iterdir()
    beam_file.write_text('{"VERSION": "v1.0.0", "SN": "S", "TX": {}, "RX": {}}')
    kit = files / "LUMO_Demo.csv"
    kit.write_bytes(b"old kit\r\n")
    # A directory that takes no new file, around a kit file that may be written.
    locked = work / "locked"
    locked.mkdir()
    (locked / "LUMO_Demo.csv").write_bytes(b"an old kit, longer than the new one\r\n" * 20)
    (locked / "LUMO_Demo.csv").chmod(0o666)
    locked.chmod(0o555)
    for path in (beam_file, kit):
        path.chmod(0o444)
    for directory in (files, files / "BeamTable"):
        directory.chmod(0o777)
    before = {path: path.read_bytes() for path in (beam_file, kit)}

    seen = other_user(READ_ONLY)
    # _load reads the table, then fails at writing it back, as an in-place write would.
    assert tuple(seen["load"]) == (int(BEAM_FAILED[0]), BEAM_FAILED[1])
    assert seen["table"]["VERSION"] == "v1.0.0" and seen["table"]["SN"] == "S"
    assert tuple(seen["kit_save"]) == (int(KIT_FAILED[0]), KIT_FAILED[1])
    assert {path: path.read_bytes() for path in before} == before
    assert {path.stat().st_mode & 0o7777 for path in before} == {0o444}
    assert sorted(os.listdir(files)) == ["BeamTable", "LUMO_Demo.csv"]
    assert os.listdir(files / "BeamTable") == [beam_file.name]
    assert seen["in_place"] == [int(RetCode.OK), ""]
    assert os.listdir(locked) == ["LUMO_Demo.csv"]
    assert saved_kit((locked / "LUMO_Demo.csv").read_bytes(), (9, 9, 9, 9))


SAVE_IN_EACH = r"""
for directory in ("open", "sticky"):
    os.environ["ORVOCORE_FILES_DIR"] = directory
    seen[directory] = outcome(kits().saveLumoFile("Demo"))
"""


@needs_root
def test_another_users_file_keeps_its_owner_and_loses_its_set_id_bits(other_user):
    # A world-writable set-user-id file, and a writable file in a sticky directory, both of
    # root: written in place, so the owner stays and the kernel clears the set-id bits.
    work = other_user.work
    for directory, dir_mode, file_mode in (("open", 0o777, 0o6777), ("sticky", 0o1777, 0o666)):
        (work / directory).mkdir()
        (work / directory).chmod(dir_mode)
        (work / directory / "LUMO_Demo.csv").write_bytes(b"old kit, longer than the new\r\n" * 20)
        (work / directory / "LUMO_Demo.csv").chmod(file_mode)
    seen = other_user(SAVE_IN_EACH)
    for directory, mode in (("open", 0o777), ("sticky", 0o666)):
        path = work / directory / "LUMO_Demo.csv"
        assert seen[directory] == [int(RetCode.OK), ""]
        status = path.stat()
        assert (status.st_uid, status.st_gid, status.st_mode & 0o7777) == (0, 0, mode)
        assert saved_kit(path.read_bytes(), (9, 9, 9, 9))
        assert os.listdir(work / directory) == ["LUMO_Demo.csv"]


PLANTED_LINK = r"""
with open("own.csv", "w") as f:
    f.write("the saver's own read-only file")
os.chmod("own.csv", 0o444)
os.environ["ORVOCORE_FILES_DIR"] = "shared"
real_fsync = os.fsync

def fsync_after_a_link_appeared(fd):
    # Another user plants a link at the name while the new file is being written.
    if not os.path.lexists("shared/LUMO_Demo.csv"):
        os.symlink("../own.csv", "shared/LUMO_Demo.csv")
    return real_fsync(fd)

os.fsync = fsync_after_a_link_appeared
seen["save"] = outcome(kits().saveLumoFile("Demo"))
os.fsync = real_fsync
seen["own"] = [open("own.csv").read(), oct(os.stat("own.csv").st_mode & 0o7777)]
seen["shared"] = [[name, os.path.islink("shared/" + name)] for name in os.listdir("shared")]
"""


def test_a_name_that_appears_during_a_creation_is_never_replaced(other_user):
    # The link then is what the save finds there: the kernel's open follows it, and a read-only
    # file behind it is not written, as a plain in-place write would not write it.
    shared = other_user.work / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    seen = other_user(PLANTED_LINK)
    assert tuple(seen["save"]) == (int(KIT_FAILED[0]), KIT_FAILED[1])
    assert seen["own"] == ["the saver's own read-only file", "0o444"]
    assert seen["shared"] == [["LUMO_Demo.csv", True]]


# --- What a replacement carries over ----------------------------------------------------------

@pytest.fixture
def trace(monkeypatch):
    """The file operations of a save, in order: writes with the mode, owner and group of the
    file written, syncs of files and directories, renames, links and removals by base name."""
    events = []

    def record(name, describe):
        real = getattr(os, name)

        def traced(*args, **kwargs):
            events.append(describe(*args))
            return real(*args, **kwargs)
        monkeypatch.setattr(os, name, traced)

    def attributes(fd):
        status = os.fstat(fd)
        return status.st_mode & 0o7777, status.st_uid, status.st_gid

    def kind(fd):
        return "directory" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file"

    record("write", lambda fd, data: ("write",) + attributes(fd))
    record("fsync", lambda fd: ("fsync", kind(fd)))
    for name in ("rename", "replace", "link"):
        record(name, lambda a, b, name=name: (name, os.path.basename(b)))
    for name in ("remove", "unlink"):
        record(name, lambda path, name=name: (name, os.path.basename(path)))
    return events


def steps(events):
    """The events but writes, a temporary file's name shown as "temporary"."""
    return [(event[0], "temporary" if event[1].startswith(".orvo.") else event[1])
            for event in events if event[0] != "write"]


@pytest.mark.parametrize("umask", [0o022, 0o000])
@pytest.mark.parametrize("existing", [True, False])
def test_content_goes_only_into_a_file_of_its_final_mode_synced_before_and_after(
        kits, files_dir, trace, umask, existing):
    path = files_dir / "LUMO_Demo.csv"
    if existing:
        path.write_bytes(b"a private kit\r\n")
        path.chmod(0o600)
    old_mask = os.umask(umask)
    try:
        assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    finally:
        os.umask(old_mask)
    mode = 0o600 if existing else 0o666 & ~umask
    assert {event for event in trace if event[0] == "write"} == {
        ("write", mode, os.geteuid(), os.getegid())}
    if existing:
        assert steps(trace) == [("fsync", "file"), ("rename", path.name), ("fsync", "directory")]
    else:
        assert steps(trace) == [("fsync", "file"), ("link", path.name), ("unlink", "temporary"),
                                ("fsync", "directory")]
    assert path.stat().st_mode & 0o7777 == mode and saved_kit(path.read_bytes())
    assert os.listdir(files_dir) == [path.name]


def test_a_kit_rename_syncs_its_new_name_before_the_old_one_goes(kit_manager, write_kit,
                                                                 kit_rows, files_dir, trace):
    write_kit("Demo", kit_rows(name="Demo"))
    assert kit_manager().getLumoList().RetCode is RetCode.OK
    [stamped] = os.listdir(files_dir)
    assert steps(trace) == [("fsync", "file"), ("link", stamped), ("unlink", "temporary"),
                            ("fsync", "directory"), ("remove", "LUMO_Demo.csv"),
                            ("fsync", "directory")]


def test_other_names_of_a_hard_linked_file_see_the_save(kits, kit_file, tmp_path):
    other = tmp_path / "other name.csv"
    os.link(kit_file, other)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert os.path.samefile(kit_file, other) and saved_kit(other.read_bytes())
    assert other.read_bytes() == kit_file.read_bytes()  # cut to the new length
    assert os.listdir(kit_file.parent) == [kit_file.name]


def acl(*entries):
    """A POSIX access ACL as the kernel stores it: (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


NO_ID = 0xFFFFFFFF
USER_CAN_READ = acl((0x01, 6, NO_ID), (0x02, 4, 4321), (0x04, 4, NO_ID), (0x10, 4, NO_ID),
                    (0x20, 0, NO_ID))


def set_xattr_or_skip(path, name, value):
    try:
        os.setxattr(path, name, value)
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip("the file system of the test directory has no %s" % name)
        raise


@pytest.mark.parametrize("name, value", [("user.origin", b"scanned 2026-12-01"),
                                         ("system.posix_acl_access", USER_CAN_READ)])
def test_extended_attributes_and_acls_stay(kits, kit_file, name, value):
    kit_file.chmod(0o640)
    set_xattr_or_skip(kit_file, name, value)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert os.getxattr(kit_file, name) == value and saved_kit(kit_file.read_bytes())
    assert kit_file.stat().st_mode & 0o7777 == 0o640


def test_a_replaced_file_gets_no_acl_from_its_directory(kits, kit_file, files_dir):
    kit_file.chmod(0o600)
    set_xattr_or_skip(files_dir, "system.posix_acl_default", USER_CAN_READ)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert "system.posix_acl_access" not in os.listxattr(kit_file)
    assert kit_file.stat().st_mode & 0o7777 == 0o600 and saved_kit(kit_file.read_bytes())


@needs_root
def test_a_bind_mounted_file_is_written_in_place(kits, kit_file, tmp_path):
    source = tmp_path / "mounted.csv"
    source.write_bytes(b"old kit\r\n")
    mounted = subprocess.run(["mount", "--bind", str(source), str(kit_file)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("no bind mount here: " + mounted.stderr.strip())
    try:
        ret = kits.saveLumoFile("Demo")
    finally:
        subprocess.run(["umount", str(kit_file)], check=True)
    assert ret.RetCode is RetCode.OK and saved_kit(source.read_bytes())
    assert os.listdir(kit_file.parent) == [kit_file.name]


# --- Symbolic links and writing in place ------------------------------------------------------

@pytest.mark.parametrize("target", ["direct", "relative", "chained"])
def test_a_link_stays_and_the_file_it_names_is_written(kits, files_dir, tmp_path, target):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    real = elsewhere / "kit.csv"
    real.write_bytes(b"an old kit, longer than the new one\r\n" * 20)
    real.chmod(0o640)
    link = files_dir / "LUMO_Demo.csv"
    if target == "direct":
        link.symlink_to(real)
    elif target == "relative":
        link.symlink_to(os.path.join("..", "elsewhere", "kit.csv"))
    else:
        (files_dir / "hop.csv").symlink_to(real)
        link.symlink_to("hop.csv")
    inode = real.stat().st_ino
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert link.is_symlink() and os.path.samefile(link, real) and real.stat().st_ino == inode
    assert saved_kit(real.read_bytes()) and real.read_bytes().endswith(b"OFFSET_RX,0,5,15,10\r\n")
    assert real.stat().st_mode & 0o7777 == 0o640
    assert os.listdir(elsewhere) == ["kit.csv"]


def test_a_dangling_link_is_followed_as_an_open_would(kits, files_dir, tmp_path):
    real = tmp_path / "made.csv"
    link = files_dir / "LUMO_Demo.csv"
    link.symlink_to(real)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert link.is_symlink() and saved_kit(real.read_bytes())


def test_a_beam_file_behind_a_link(beam_manager, beam_file, tmp_path):
    beam_manager()
    real = tmp_path / "beams.json"
    os.replace(beam_file(), real)
    beam_file().symlink_to(real)
    again, _ = beam_manager()
    assert again._saveToBeamTableFile(new_table={"X": 1}).RetCode is RetCode.OK
    assert beam_file().is_symlink() and real.read_bytes() == b'{\n  "X": 1\n}'


def test_in_place_saves_wait_for_the_file_lock(kits, files_dir, tmp_path):
    real = tmp_path / "kit.csv"
    real.write_bytes(b"old kit\r\n")
    (files_dir / "LUMO_Demo.csv").symlink_to(real)
    results = []
    with open(real, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        saver = threading.Thread(target=lambda: results.append(kits.saveLumoFile("Demo")))
        saver.start()
        saver.join(0.5)
        assert saver.is_alive() and real.read_bytes() == b"old kit\r\n"
        fcntl.flock(held, fcntl.LOCK_UN)
    saver.join(10)
    assert results[0].RetCode is RetCode.OK and saved_kit(real.read_bytes())


SAVER = r"""
import os, sys
from orvocore.qeldev import QelTableManager as T
marker = int(sys.argv[1])
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
m._LumoTable["Demo"] = {"DEV_TYPE": 7, "TYPE": 1, "SPACING": [5.0, 5.0],
                        "STEERING_H": [-45.0, 45.0], "STEERING_V": [-45.0, 45.0],
                        "OFFSET_TX": [marker] * 4, "OFFSET_RX": [0, 5, 15, 10]}
failed = sum(m.saveLumoFile("Demo").RetCode.name != "OK" for _ in range(int(sys.argv[2])))
print(failed)
"""


def test_savers_in_several_processes_write_one_file_through_a_link(files_dir, tmp_path):
    real = tmp_path / "kit.csv"
    real.write_bytes(b"old kit\r\n")
    (files_dir / "LUMO_Demo.csv").symlink_to(real)
    markers = (7, 88888, 999999999)  # texts of three lengths
    savers = [subprocess.Popen([sys.executable, "-c", SAVER, str(marker), "150"],
                               stdout=subprocess.PIPE, text=True) for marker in markers]
    failures = [int(saver.communicate(timeout=120)[0]) for saver in savers]
    assert failures == [0, 0, 0]
    assert any(saved_kit(real.read_bytes(), (marker,) * 4) and
               real.read_bytes().endswith(b"OFFSET_RX,0,5,15,10\r\n") for marker in markers)
    assert os.listdir(files_dir) == ["LUMO_Demo.csv"]
    assert sorted(os.listdir(tmp_path)) == ["files", "kit.csv"]


def test_no_room_for_the_new_length_fails_and_keeps_the_file(kits, kit_file, tmp_path,
                                                              monkeypatch):
    os.link(kit_file, tmp_path / "second name")  # written in place
    before = kit_file.read_bytes()

    def no_room(fd, offset, length):
        raise OSError(errno.ENOSPC, "No space left on device")
    monkeypatch.setattr(os, "posix_fallocate", no_room)
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    assert kit_file.read_bytes() == before and os.listdir(kit_file.parent) == [kit_file.name]


def test_a_directory_in_the_files_place_fails_untouched(kits, files_dir):
    (files_dir / "LUMO_Demo.csv").mkdir()
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    assert (files_dir / "LUMO_Demo.csv").is_dir() and os.listdir(files_dir) == ["LUMO_Demo.csv"]


@needs_root
def test_a_device_is_written_into_never_replaced(kits, files_dir):
    # A null device of the test's own, at the name and behind a link.
    device = files_dir / "LUMO_Demo.csv"
    os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    (files_dir / "LUMO_Other.csv").symlink_to(device.name)
    kits._LumoTable["Other"] = kits._LumoTable["Demo"]
    for name in ("Demo", "Other"):
        assert kits.saveLumoFile(name).RetCode is RetCode.OK
    assert stat.S_ISCHR(device.lstat().st_mode) and (files_dir / "LUMO_Other.csv").is_symlink()
    assert sorted(os.listdir(files_dir)) == ["LUMO_Demo.csv", "LUMO_Other.csv"]


def test_a_fifo_is_written_into_and_without_a_reader_fails(kits, files_dir):
    fifo = files_dir / "LUMO_Demo.csv"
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
    assert saved_kit(received[0])
    assert os.listdir(files_dir) == ["LUMO_Demo.csv"]


# --- Temporary files and creation -------------------------------------------------------------

@pytest.mark.parametrize("existing", [True, False])
def test_a_temporary_name_taken_is_passed_over(kits, files_dir, monkeypatch, existing):
    if existing:
        (files_dir / "LUMO_Demo.csv").write_bytes(b"old kit\r\n")
    taken = files_dir / ".orvo.0000000000000000.tmp"
    taken.write_bytes(b"another process's temporary file")
    names = iter([b"\0" * 8, b"\1" * 8])
    monkeypatch.setattr(os, "urandom", lambda size: next(names))
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert taken.read_bytes() == b"another process's temporary file"
    assert sorted(os.listdir(files_dir)) == [taken.name, "LUMO_Demo.csv"]
    assert saved_kit((files_dir / "LUMO_Demo.csv").read_bytes())


@pytest.mark.parametrize("error, saved", [(errno.EIO, False), (errno.EPERM, True),
                                          (errno.EOPNOTSUPP, True)])
def test_only_a_file_system_without_hard_links_creates_the_name_in_place(
        kits, files_dir, monkeypatch, error, saved):
    def refused(*args, **kwargs):
        raise OSError(error, os.strerror(error))
    monkeypatch.setattr(os, "link", refused)
    ret = kits.saveLumoFile("Demo")
    if saved:
        assert ret.RetCode is RetCode.OK and os.listdir(files_dir) == ["LUMO_Demo.csv"]
        assert saved_kit((files_dir / "LUMO_Demo.csv").read_bytes())
    else:
        assert outcome(ret) == KIT_FAILED and os.listdir(files_dir) == []


@needs_root
def test_root_replaces_a_read_only_file_keeping_owner_group_and_mode(kits, kit_file):
    os.chown(kit_file, 4321, 8765)
    kit_file.chmod(0o2444)  # read-only, with a set-id bit that a change of owner would clear
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    status = kit_file.stat()
    assert (status.st_uid, status.st_gid, status.st_mode & 0o7777) == (4321, 8765, 0o2444)
    assert saved_kit(kit_file.read_bytes())
