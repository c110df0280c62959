"""Saving beam and kit files: a file is replaced only where nothing is lost by it, a missing one is
created without ever replacing a name that appeared meanwhile, and everything else is written in
place; never less safe than a plain in-place write."""
import contextlib
import errno
import fcntl
import json
import os
import shutil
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


SAVE_OWN_AND_GROUPS = r"""
os.mkdir("own")
for name in ("LUMO_Demo.csv", "plain"):
    with open("own/" + name, "w") as f:
        f.write("an old kit, longer than the new one\r\n" * 20)
    os.chmod("own/" + name, 0o4755)
for directory in ("own", "set-group-id"):
    with open(directory + "/plain", "r+") as f:
        f.write("a plain write")
    os.environ["ORVOCORE_FILES_DIR"] = directory
    seen[directory] = outcome(kits().saveLumoFile("Demo"))
"""


@needs_root
def test_a_save_leaves_the_mode_a_plain_write_would(other_user):
    # Each directory holds a kit and a file "plain" of the same owner, group and mode, which the
    # saver writes plainly. "own": the saver's set-user-id files lose that bit. "set-group-id":
    # files of a group the saver is not in, in a set-group-id directory of that group: a new file
    # there gets the group, but the saver cannot give it the set-group-id bit (the kernel drops
    # it silently), so the kit is written in place, as the plain write is.
    work = other_user.work
    directory = work / "set-group-id"
    directory.mkdir()
    os.chown(directory, 0, 4321)
    directory.chmod(0o2777)
    for name in ("LUMO_Demo.csv", "plain"):
        (directory / name).write_bytes(b"an old kit, longer than the new one\r\n" * 20)
        os.chown(directory / name, 65534, 4321)
        (directory / name).chmod(0o2664)
    inode = (directory / "LUMO_Demo.csv").stat().st_ino
    seen = other_user(SAVE_OWN_AND_GROUPS)
    for name in ("own", "set-group-id"):
        kit, plain = work / name / "LUMO_Demo.csv", work / name / "plain"
        assert seen[name] == [int(RetCode.OK), ""] and saved_kit(kit.read_bytes(), (9, 9, 9, 9))
        assert kit.stat().st_mode == plain.stat().st_mode
        assert sorted(os.listdir(work / name)) == ["LUMO_Demo.csv", "plain"]
    assert (work / "own" / "LUMO_Demo.csv").stat().st_mode & 0o7777 == 0o755
    status = (directory / "LUMO_Demo.csv").stat()
    assert (status.st_ino, status.st_uid, status.st_gid) == (inode, 65534, 4321)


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


@pytest.fixture
def temporary_modes(monkeypatch):
    """The mode of each temporary file of a save as os.open creates it: a reader that opens it
    then keeps its descriptor whatever mode it gets later."""
    modes = []
    real_open = os.open

    def open_and_look(path, flags, *args, **kwargs):
        fd = real_open(path, flags, *args, **kwargs)
        if flags & os.O_CREAT and os.path.basename(os.fsdecode(path)).startswith(".orvo."):
            modes.append(os.fstat(fd).st_mode & 0o7777)
        return fd
    monkeypatch.setattr(os, "open", open_and_look)
    return modes


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o000])
@pytest.mark.parametrize("existing", [True, False])
def test_content_goes_only_into_a_file_of_its_final_mode_synced_before_and_after(
        kits, files_dir, trace, temporary_modes, umask, existing):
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
    assert temporary_modes == [mode]
    assert {event for event in trace if event[0] == "write"} == {
        ("write", mode, os.geteuid(), os.getegid())}
    if existing:
        assert steps(trace) == [("fsync", "file"), ("rename", path.name), ("fsync", "directory")]
    else:  # published by renameat2, which is no host function
        assert steps(trace) == [("fsync", "file"), ("fsync", "directory")]
    assert path.stat().st_mode & 0o7777 == mode and saved_kit(path.read_bytes())
    assert os.listdir(files_dir) == [path.name]


def test_other_names_of_a_hard_linked_file_see_the_save(kits, kit_file, tmp_path, trace):
    other = tmp_path / "other name.csv"
    os.link(kit_file, other)
    trace.clear()
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert os.path.samefile(kit_file, other) and saved_kit(other.read_bytes())
    assert other.read_bytes() == kit_file.read_bytes()  # cut to the new length
    assert os.listdir(kit_file.parent) == [kit_file.name]
    # Written in place, then synced.
    assert len(trace) > 1 and trace[-1] == ("fsync", "file")
    assert steps(trace) == [("fsync", "file")]


def acl(*entries):
    """A POSIX ACL as the kernel stores it: (tag, permissions, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


NO_ID = 0xFFFFFFFF
USER_CAN_READ = acl((0x01, 6, NO_ID), (0x02, 4, 4321), (0x04, 4, NO_ID), (0x10, 4, NO_ID),
                    (0x20, 0, NO_ID))
ACCESS_ACL = "system.posix_acl_access"


def set_xattr_or_skip(path, name, value):
    try:
        os.setxattr(path, name, value)
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip("the file system of the test directory has no %s" % name)
        raise


@pytest.mark.parametrize("name, value", [("user.origin", b"scanned 2026-12-01"),
                                         (ACCESS_ACL, USER_CAN_READ)])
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
    assert ACCESS_ACL not in os.listxattr(kit_file)
    assert kit_file.stat().st_mode & 0o7777 == 0o600 and saved_kit(kit_file.read_bytes())


def test_a_new_file_gets_the_directorys_default_acl_as_a_plain_open_would(kits, files_dir):
    # The default ACL, not the umask, gives a new file its permissions: here none for others.
    set_xattr_or_skip(files_dir, "system.posix_acl_default",
                      acl((0x01, 6, NO_ID), (0x02, 6, 4321), (0x04, 4, NO_ID), (0x10, 6, NO_ID),
                          (0x20, 0, NO_ID)))
    kit, reference = files_dir / "LUMO_Demo.csv", files_dir / "reference"
    old_mask = os.umask(0o022)
    try:
        assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
        with open(reference, "w"):
            pass
    finally:
        os.umask(old_mask)
    assert kit.stat().st_mode == reference.stat().st_mode
    assert os.getxattr(kit, ACCESS_ACL) == os.getxattr(reference, ACCESS_ACL)
    assert saved_kit(kit.read_bytes())


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_NODUMP_FL = 0x80086601, 0x40086602, 0x40


def inode_flags(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, bytes(4)))[0]
    finally:
        os.close(fd)


def set_nodump_or_skip(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, bytes(4)))[0]
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags | FS_NODUMP_FL))
    except OSError as e:
        pytest.skip("the file system of the test directory sets no inode flags: " + e.strerror)
    finally:
        os.close(fd)


def test_a_replaced_file_takes_no_flag_from_its_directory(kits, kit_file, files_dir):
    # A new file inherits nodump from its directory; the old file did not have it.
    set_nodump_or_skip(files_dir)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK and saved_kit(kit_file.read_bytes())
    assert not inode_flags(kit_file) & FS_NODUMP_FL


@pytest.mark.parametrize("refused", [False, True])
def test_inode_flags_stay(kits, kit_file, monkeypatch, refused):
    # A new file takes the old one's flags; where it cannot, the file is written in place.
    set_nodump_or_skip(kit_file)
    inode = kit_file.stat().st_ino
    if refused:
        real_ioctl = fcntl.ioctl

        def no_flags_set(fd, request, *args):
            if request & 0xFFFFFFFF == FS_IOC_SETFLAGS:
                raise OSError(errno.EPERM, os.strerror(errno.EPERM))
            return real_ioctl(fd, request, *args)
        monkeypatch.setattr(fcntl, "ioctl", no_flags_set)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert (kit_file.stat().st_ino == inode) == refused and saved_kit(kit_file.read_bytes())
    assert inode_flags(kit_file) & FS_NODUMP_FL


FS_IOC_FSGETXATTR, FS_IOC_FSSETXATTR = 0x801C581F, 0x401C5820
FSXATTR = struct.Struct("5I8x")  # the flags, extent size, extents, project and CoW extent size


@pytest.mark.parametrize("refused", [False, True])
def test_the_project_of_project_quotas_stays(kits, kit_file, monkeypatch, refused):
    # Project quotas are seldom set up where tests run: the projects are kept by a stand-in of
    # the two ioctls, by inode, over the file system's own answers.
    projects = {kit_file.stat().st_ino: 7}
    real_ioctl = fcntl.ioctl

    def ioctl(fd, request, *args):
        inode = os.fstat(fd).st_ino
        if request & 0xFFFFFFFF == FS_IOC_FSGETXATTR:
            fields = list(FSXATTR.unpack(real_ioctl(fd, request, *args)))
            fields[3] = projects.get(inode, 0)
            return FSXATTR.pack(*fields)
        if request & 0xFFFFFFFF == FS_IOC_FSSETXATTR:
            if refused:
                raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))
            projects[inode] = FSXATTR.unpack(args[0])[3]
            return args[0]
        return real_ioctl(fd, request, *args)
    with open(kit_file, "rb") as f:
        try:
            real_ioctl(f.fileno(), FS_IOC_FSGETXATTR, bytes(FSXATTR.size))
        except OSError as e:
            pytest.skip("the file system of the test directory has no project ids: " + e.strerror)
    monkeypatch.setattr(fcntl, "ioctl", ioctl)
    inode = kit_file.stat().st_ino
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK and saved_kit(kit_file.read_bytes())
    assert (kit_file.stat().st_ino == inode) == refused
    assert projects[kit_file.stat().st_ino] == 7


def test_no_room_for_a_second_copy_writes_in_place(kits, kit_file, monkeypatch):
    # Where a new file finds no room, the old one's own blocks may still hold the text.
    inode = kit_file.stat().st_ino
    real_write = os.write

    def write(fd, data):
        if os.fstat(fd).st_ino != inode:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_write(fd, data)
    monkeypatch.setattr(os, "write", write)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK and saved_kit(kit_file.read_bytes())
    assert kit_file.stat().st_ino == inode and os.listdir(kit_file.parent) == [kit_file.name]


BIND_MOUNTED = r"""
import subprocess
source, target = sys.argv[1:]
mounted = subprocess.run(["mount", "--bind", source, target], capture_output=True, text=True)
if mounted.returncode != 0:
    print(json.dumps({"refused": mounted.stderr.strip()}))
else:
    print(json.dumps({"saved": kits().saveLumoFile("Demo").RetCode.name}))
"""


@needs_root
def test_a_bind_mounted_file_is_written_in_place(kit_file, tmp_path, kit_child):
    # Mounted in a child's own mount namespace, so that the mount ends with the child.
    source = tmp_path / "mounted.csv"
    source.write_bytes(b"old kit\r\n")
    before = kit_file.read_bytes()
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare here to make a mount namespace")
    done = kit_child(BIND_MOUNTED, str(source), str(kit_file),
                     before=[unshare, "--mount", "--propagation", "private"])
    if done.returncode != 0 and done.stderr.startswith("unshare:"):
        pytest.skip("no mount namespace here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    if "refused" in result:
        pytest.skip("no bind mount here: " + result["refused"])
    assert result == {"saved": "OK"} and saved_kit(source.read_bytes())
    assert kit_file.read_bytes() == before  # the file under the mount point
    assert os.listdir(kit_file.parent) == [kit_file.name]


@needs_root
@pytest.mark.parametrize("mode", [0o2444, 0o6755])
def test_root_replaces_a_file_keeping_owner_group_and_mode(kits, kit_file, trace, mode):
    # 0o2444: read-only. 0o6755: set-id bits that a change of owner after the mode would clear.
    os.chown(kit_file, 4321, 8765)
    kit_file.chmod(mode)
    inode = kit_file.stat().st_ino
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert {event for event in trace if event[0] == "write"} == {("write", mode, 4321, 8765)}
    status = kit_file.stat()
    assert (status.st_uid, status.st_gid, status.st_mode & 0o7777) == (4321, 8765, mode)
    assert status.st_ino != inode and saved_kit(kit_file.read_bytes())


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


@pytest.fixture
def linked_kit(files_dir, tmp_path):
    """A kit file behind a link at the kit's name: written in place."""
    real = tmp_path / "kit.csv"
    real.write_bytes(b"old kit\r\n")
    (files_dir / "LUMO_Demo.csv").symlink_to(real)
    return real


@contextlib.contextmanager
def saving_while_locked(kits, path, wait=0.5):
    """Holds the lock of `path`, starts saving "Demo" in a thread and waits `wait` seconds;
    yields (held file, results, saver). Leaving releases the lock and joins the saver."""
    results = []
    saver = threading.Thread(target=lambda: results.append(kits.saveLumoFile("Demo")))
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        try:
            saver.start()
            saver.join(wait)
            yield held, results, saver
        finally:
            fcntl.flock(held, fcntl.LOCK_UN)
            saver.join(10)


def test_in_place_saves_wait_for_the_file_lock(kits, linked_kit):
    with saving_while_locked(kits, linked_kit) as (_, results, saver):
        assert saver.is_alive() and linked_kit.read_bytes() == b"old kit\r\n"
    assert results[0].RetCode is RetCode.OK and saved_kit(linked_kit.read_bytes())


def test_a_lock_never_released_delays_a_save_only_a_while(kits, linked_kit):
    # As a plain in-place write, which takes no lock, the save goes on in the end.
    with saving_while_locked(kits, linked_kit, wait=9) as (_, results, saver):
        waited_for_ever = saver.is_alive()
    assert not waited_for_ever
    assert results[0].RetCode is RetCode.OK and saved_kit(linked_kit.read_bytes())


def test_a_file_replaced_while_the_save_waits_for_its_lock_is_not_written(kits, linked_kit):
    # Another save replaces the file behind the link meanwhile: the waiting save writes the file
    # the name holds now, not the one left without a name.
    with open(linked_kit, "rb") as replaced:
        with saving_while_locked(kits, linked_kit) as (_, results, saver):
            assert saver.is_alive()
            newer = linked_kit.parent / "newer.csv"
            newer.write_bytes(b"another save's kit\r\n")
            os.rename(newer, linked_kit)
        assert replaced.read() == b"old kit\r\n"
    assert results[0].RetCode is RetCode.OK and saved_kit(linked_kit.read_bytes())



LEASE_HOLDER = r"""
import fcntl, os, signal, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGIO])
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
except OSError as e:
    print("refused:", e.strerror, flush=True)
    sys.exit()
print("holding", flush=True)
# A lease break comes as SIGIO; the holder lets go a moment later, as one finishing a read would.
if signal.sigtimedwait([signal.SIGIO], 30) is None:
    sys.exit("no lease break came")
time.sleep(0.3)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
print("released", flush=True)
"""


def leases_disabled():
    try:
        with open("/proc/sys/fs/leases-enable") as f:
            return f.read().strip() == "0"
    except OSError:
        return False  # the holder's own attempt tells


@pytest.mark.skipif(leases_disabled(), reason="leases are disabled here (fs.leases-enable is 0)")
@pytest.mark.parametrize("links", [1, 2])  # replaced, written in place
def test_a_read_lease_is_waited_for_as_a_plain_write_would(kits, kit_file, tmp_path, links):
    if links == 2:
        os.link(kit_file, tmp_path / "second name")
    inode = kit_file.stat().st_ino
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, str(kit_file)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = holder.stdout.readline()
        if first.startswith("refused:"):
            pytest.skip("a read lease is refused here: " + first[len("refused:"):].strip())
        assert first == "holding\n", holder.stderr.read()
        ret = kits.saveLumoFile("Demo")
        rest, errors = holder.communicate(timeout=60)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.communicate()
    assert rest == "released\n", errors
    assert ret.RetCode is RetCode.OK and saved_kit(kit_file.read_bytes())
    assert (kit_file.stat().st_ino == inode) == (links == 2)


# Each saver says "ready" and starts on a line from stdin, so that all save at once. After each
# save it reads the file under a shared lock, as a careful reader does: it must find one save's
# text, whole.
SAVER = r"""
marker, saves = int(sys.argv[1]), int(sys.argv[2])
path = sys.argv[3]
m = kits([marker] * 4)

def text(mark):
    return ("LUMO_NAME,Demo\r\nDEV_TYPE,7\r\nTYPE,1\r\nSPACING,5.0,5.0\r\n"
            "STEERING_H,-45.0,45.0\r\nSTEERING_V,-45.0,45.0\r\nOFFSET_TX,%s\r\n"
            "OFFSET_RX,0,5,15,10\r\n" % ",".join([str(mark)] * 4)).encode()

whole = {text(int(mark)) for mark in sys.argv[4:]}

def read_whole():
    with open(path, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_SH)
        return f.read() in whole

print("ready", flush=True)
sys.stdin.readline()
failed = torn = 0
for _ in range(saves):
    failed += m.saveLumoFile("Demo").RetCode.name != "OK"
    torn += not read_whole()
print(failed, torn)
"""


def test_savers_in_several_processes_write_one_file_through_a_link(files_dir, tmp_path,
                                                                    linked_kit, kit_child):
    markers = ("7", "88888", "999999999")  # texts of three lengths
    savers = [subprocess.Popen([sys.executable, "-c", kit_child.script(SAVER), marker, "150",
                                str(linked_kit)] + list(markers),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
              for marker in markers]
    try:
        assert [saver.stdout.readline() for saver in savers] == ["ready\n"] * 3
        for saver in savers:
            saver.stdin.write("go\n")
            saver.stdin.flush()
        results = [saver.communicate(timeout=120)[0] for saver in savers]
    finally:
        for saver in savers:
            if saver.poll() is None:
                saver.kill()
                saver.communicate()
    assert results == ["0 0\n"] * 3  # no save failed, no reader saw a torn text
    assert any(saved_kit(linked_kit.read_bytes(), (marker,) * 4) and
               linked_kit.read_bytes().endswith(b"OFFSET_RX,0,5,15,10\r\n") for marker in markers)
    assert os.listdir(files_dir) == ["LUMO_Demo.csv"]
    assert sorted(os.listdir(tmp_path)) == ["files", "kit.csv"]


@pytest.fixture
def no_room(monkeypatch):
    """A reservation that lengthens the file, then finds no room, as one cut short would."""
    real_reserve = os.posix_fallocate

    def reserve_then_fail(fd, offset, length):
        real_reserve(fd, offset, length)
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    monkeypatch.setattr(os, "posix_fallocate", reserve_then_fail)


@pytest.fixture
def kit_of_two_names(kit_file, tmp_path):
    """A short kit file of two names (written in place)."""
    kit_file.write_bytes(b"old kit\r\n")
    os.link(kit_file, tmp_path / "second name")
    return kit_file


def test_no_room_for_the_new_length_fails_and_keeps_the_file(kits, kit_of_two_names, no_room):
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    assert kit_of_two_names.read_bytes() == b"old kit\r\n"
    assert os.listdir(kit_of_two_names.parent) == [kit_of_two_names.name]


@pytest.mark.parametrize("error", [errno.EIO, KeyboardInterrupt])
def test_a_reservation_that_fails_otherwise_fails_the_save(kits, kit_of_two_names, monkeypatch,
                                                           error):
    # Only a file system that cannot reserve lets the save go on without a reservation.
    real_reserve = os.posix_fallocate

    def reserve_then_fail(fd, offset, length):
        real_reserve(fd, offset, length)
        raise KeyboardInterrupt if error is KeyboardInterrupt else OSError(error, "failed")
    monkeypatch.setattr(os, "posix_fallocate", reserve_then_fail)
    if error is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            kits.saveLumoFile("Demo")
    else:
        assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    assert kit_of_two_names.read_bytes() == b"old kit\r\n"


def test_no_room_keeps_what_another_save_wrote_while_this_one_waited(kits, kit_of_two_names,
                                                                     no_room):
    # The length to restore is the one found once the lock is held.
    other = b"another save's kit, written meanwhile\r\n"  # longer than the old, shorter than ours
    with saving_while_locked(kits, kit_of_two_names) as (_, results, saver):
        assert saver.is_alive()
        kit_of_two_names.write_bytes(other)
    assert outcome(results[0]) == KIT_FAILED and kit_of_two_names.read_bytes() == other


def test_a_directory_in_the_files_place_fails_untouched(kits, files_dir):
    (files_dir / "LUMO_Demo.csv").mkdir()
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    assert (files_dir / "LUMO_Demo.csv").is_dir() and os.listdir(files_dir) == ["LUMO_Demo.csv"]


@needs_root
def test_a_device_is_written_into_never_replaced(kits, files_dir):
    if os.statvfs(files_dir).f_flag & os.ST_NODEV:
        pytest.skip("the test directory is on a nodev mount, where no device node opens")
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


# --- Names that change under a save -----------------------------------------------------------

def test_a_file_replaced_between_the_look_and_the_open_is_left_to_its_saver(
        kits, kit_file, files_dir, monkeypatch):
    # The save opens the file it looked at, but another save has just replaced it: the file open
    # has no name left, and the other save's file now at the name is replaced, not written into.
    other = files_dir / "another save's new file"
    other.write_bytes(b"another save's kit\r\n")
    kept = os.open(other, os.O_RDONLY)
    real_open = os.open
    landed = []

    def open_then_replaced(path, flags, *args, **kwargs):
        fd = real_open(path, flags, *args, **kwargs)
        if (not landed and os.path.basename(os.fsdecode(path)) == kit_file.name
                and flags & os.O_NOFOLLOW and not flags & os.O_CREAT):
            os.rename(other, kit_file)
            landed.append(True)
        return fd
    monkeypatch.setattr(os, "open", open_then_replaced)
    try:
        assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
        assert landed and os.pread(kept, 4096, 0) == b"another save's kit\r\n"
    finally:
        os.close(kept)
    assert saved_kit(kit_file.read_bytes()) and os.listdir(files_dir) == [kit_file.name]


def test_a_file_that_appears_during_a_creation_is_replaced_not_written_into(kits, files_dir,
                                                                            monkeypatch):
    # The name taken meanwhile means deciding again: a regular file of one link is replaced by
    # a new file of its mode, as any existing file is.
    path = files_dir / "LUMO_Demo.csv"
    real_fsync = os.fsync
    planted = []

    def fsync_after_a_file_appeared(fd):
        if not planted:
            path.write_bytes(b"another process's kit\r\n")
            path.chmod(0o640)
            planted.append(os.open(path, os.O_RDONLY))
        return real_fsync(fd)
    monkeypatch.setattr(os, "fsync", fsync_after_a_file_appeared)
    try:
        assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
        assert not os.path.samestat(os.fstat(planted[0]), path.stat())
        assert os.pread(planted[0], 4096, 0) == b"another process's kit\r\n"
    finally:
        os.close(planted[0])
    assert path.stat().st_mode & 0o7777 == 0o640 and saved_kit(path.read_bytes())
    assert os.listdir(files_dir) == [path.name]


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


PUBLISH = r"""
link_error = int(sys.argv[1])
links = []
real_link = os.link

def link(source, target, *args, **kwargs):
    links.append(os.path.basename(target))
    if link_error:
        raise OSError(link_error, os.strerror(link_error))
    return real_link(source, target, *args, **kwargs)

os.link = link
ret = kits().saveLumoFile("Demo")
print(json.dumps([ret.RetCode.name, ret.RetMsg, links]))
"""


@pytest.mark.parametrize("renameat2_error, link_error, saved", [
    (None, 0, True),  # published by renameat2 alone
    (errno.EINVAL, 0, True),  # a file system without renameat2's flag: published by a link
    # Neither: the name is created exclusively and written in place.
    (errno.EINVAL, errno.ENOSYS, True),
    (errno.ENOSYS, errno.EPERM, True),
    (errno.EOPNOTSUPP, errno.EOPNOTSUPP, True),
    (errno.EINVAL, errno.EIO, False),
])
def test_a_creation_publishes_by_renameat2_else_by_link_else_in_place(
        request, files_dir, kit_child, renameat2_error, link_error, saved):
    env = dict(os.environ)
    if renameat2_error is not None:
        env = request.getfixturevalue("failing_renameat2")(renameat2_error)
    done = kit_child(PUBLISH, str(link_error), env=env)
    assert done.returncode == 0, done.stderr
    code, message, links = json.loads(done.stdout)
    assert links == ([] if renameat2_error is None else ["LUMO_Demo.csv"])
    if saved:
        assert (code, message) == ("OK", "") and os.listdir(files_dir) == ["LUMO_Demo.csv"]
        assert saved_kit((files_dir / "LUMO_Demo.csv").read_bytes())
    else:
        assert (code, message) == (KIT_FAILED[0].name, KIT_FAILED[1])
        assert os.listdir(files_dir) == []


CLAIMED_NAME_TAKEN_OVER = r"""
name = os.path.join(os.environ["ORVOCORE_FILES_DIR"], "LUMO_Demo.csv")

def no_links(*args, **kwargs):
    raise OSError(errno.EPERM, os.strerror(errno.EPERM))

real_write = os.write

def write(fd, data):
    # While the claimed name is written, another save's rename lands on it; then no room.
    if os.path.lexists(name) and os.path.samestat(os.fstat(fd), os.lstat(name)):
        with open(name + ".other", "w") as f:
            f.write("another save's kit")
        os.rename(name + ".other", name)
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    return real_write(fd, data)

os.link, os.write = no_links, write
print(kits().saveLumoFile("Demo").RetCode.name)
"""


def test_a_claimed_name_another_save_took_over_is_not_removed(files_dir, failing_renameat2,
                                                              kit_child):
    # Without RENAME_NOREPLACE and hard links the name is claimed and written directly; a
    # failure removes it only while it is still the file this save made.
    done = kit_child(CLAIMED_NAME_TAKEN_OVER, env=failing_renameat2(errno.EINVAL))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [KIT_FAILED[0].name]
    assert os.listdir(files_dir) == ["LUMO_Demo.csv"]
    assert (files_dir / "LUMO_Demo.csv").read_bytes() == b"another save's kit"


KILLED_AFTER_PUBLISHING = r"""
path = os.path.join(os.environ["ORVOCORE_FILES_DIR"], "LUMO_Demo.csv")
m = kits()

def dying(real):
    def call(*args, **kwargs):
        if os.path.lexists(path):
            os._exit(0)
        return real(*args, **kwargs)
    return call

for name in ("open", "unlink", "fsync", "close"):
    setattr(os, name, dying(getattr(os, name)))
m.saveLumoFile("Demo")
print("not killed")
"""


def test_a_save_killed_right_after_publishing_leaves_the_file_one_name(files_dir, kit_child):
    done = kit_child(KILLED_AFTER_PUBLISHING)
    assert (done.returncode, done.stdout) == (0, ""), done.stderr
    path = files_dir / "LUMO_Demo.csv"
    assert path.stat().st_nlink == 1 and saved_kit(path.read_bytes())
    assert os.listdir(files_dir) == [path.name]


@pytest.mark.parametrize("existing, step", [(True, "fchmod"), (True, "write"), (True, "rename"),
                                            (False, "write"), (False, "fsync")])
def test_an_interrupt_leaves_no_temporary_file_nor_descriptor(kits, files_dir, monkeypatch,
                                                               existing, step):
    path = files_dir / "LUMO_Demo.csv"
    if existing:
        path.write_bytes(b"old kit\r\n")

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt
    descriptors = sorted(os.listdir("/proc/self/fd"))
    real = getattr(os, step)
    monkeypatch.setattr(os, step, interrupted)
    with pytest.raises(KeyboardInterrupt):
        kits.saveLumoFile("Demo")
    monkeypatch.setattr(os, step, real)
    assert sorted(os.listdir("/proc/self/fd")) == descriptors
    assert os.listdir(files_dir) == ([path.name] if existing else [])
    if existing:
        assert path.read_bytes() == b"old kit\r\n"


# --- Failed directory syncs -------------------------------------------------------------------

@pytest.fixture
def failing_dir_sync(monkeypatch):
    """failing_dir_sync(nth, how) fails the nth directory sync: "fsync" with EIO from os.fsync
    of the directory, "open" with EMFILE from os.open of it."""
    def install(nth, how):
        real = getattr(os, how)
        count = []

        def failing(*args, **kwargs):
            if how == "fsync":
                of_dir = stat.S_ISDIR(os.fstat(args[0]).st_mode)
            else:
                of_dir = args[1] & os.O_DIRECTORY
            if of_dir:
                count.append(1)
                if len(count) == nth:
                    error = errno.EIO if how == "fsync" else errno.EMFILE
                    raise OSError(error, os.strerror(error))
            return real(*args, **kwargs)
        monkeypatch.setattr(os, how, failing)
    return install


@pytest.mark.parametrize("how", ["fsync", "open"])
@pytest.mark.parametrize("existing", [True, False])
def test_a_save_whose_directory_sync_fails_is_reported_and_kept(kits, files_dir,
                                                                failing_dir_sync, existing, how):
    path = files_dir / "LUMO_Demo.csv"
    if existing:
        path.write_bytes(b"old kit\r\n")
    failing_dir_sync(1, how)
    assert outcome(kits.saveLumoFile("Demo")) == KIT_FAILED
    assert saved_kit(path.read_bytes()) and os.listdir(files_dir) == [path.name]
