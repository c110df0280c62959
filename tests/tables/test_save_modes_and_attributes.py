"""Saving beam and kit files: what a saved file keeps of the file it replaces or writes into
(owner, group, mode, set-id bits, links, extended attributes and ACLs, inode flags, project),
and the mode a new file gets."""
import errno
import fcntl
import os
import stat
import struct

import pytest

from orvocore.QelPublic import RetCode

BEAM_FAILED = (RetCode.ERROR_BF_BEAM_FILE, "BeamFile saving exception")
KIT_FAILED = (RetCode.ERROR_BF_LUMO, "exception")
needs_root = pytest.mark.skipif(os.geteuid() != 0,
                                reason="only root makes files of another user")


def outcome(ret):
    return ret.RetCode, ret.RetMsg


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
                                                    monkeypatch, saved_kit):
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
def test_another_users_file_keeps_its_owner_and_loses_its_set_id_bits(other_user, saved_kit):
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
def test_a_save_leaves_the_mode_a_plain_write_would(other_user, saved_kit):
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


BLIND_DIRECTORY = r"""
os.environ["ORVOCORE_FILES_DIR"] = "blind"
m = kits()
m._LumoTable["Other"] = m._LumoTable["Demo"]
for name in ("Demo", "Other"):
    seen[name] = outcome(m.saveLumoFile(name, check=False))
"""


@needs_root
def test_a_directory_the_saver_may_write_but_not_read_takes_its_saves(other_user, saved_kit):
    # Its sync cannot open it for reading: the file is replaced, or created, all the same.
    blind = other_user.work / "blind"
    blind.mkdir()
    blind.chmod(0o733)
    kit = blind / "LUMO_Demo.csv"
    kit.write_bytes(b"an old kit, longer than the new one\r\n" * 20)
    os.chown(kit, 65534, 65534)
    inode = kit.stat().st_ino
    seen = other_user(BLIND_DIRECTORY)
    assert seen == {"Demo": [int(RetCode.OK), ""], "Other": [int(RetCode.OK), ""]}
    assert kit.stat().st_ino != inode and saved_kit(kit.read_bytes(), (9, 9, 9, 9))
    other = (blind / "LUMO_Other.csv").read_bytes()
    assert other.startswith(b"LUMO_NAME,Other\r\n") and b"OFFSET_TX,9,9,9,9\r\n" in other
    assert sorted(os.listdir(blind)) == ["LUMO_Demo.csv", "LUMO_Other.csv"]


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
        kits, files_dir, trace, temporary_modes, umask, existing, saved_kit):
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


def test_other_names_of_a_hard_linked_file_see_the_save(kits, kit_file, tmp_path, trace, saved_kit):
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
def test_extended_attributes_and_acls_stay(kits, kit_file, name, value, saved_kit):
    kit_file.chmod(0o640)
    set_xattr_or_skip(kit_file, name, value)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert os.getxattr(kit_file, name) == value and saved_kit(kit_file.read_bytes())
    assert kit_file.stat().st_mode & 0o7777 == 0o640


def test_a_replaced_file_gets_no_acl_from_its_directory(kits, kit_file, files_dir, saved_kit):
    kit_file.chmod(0o600)
    set_xattr_or_skip(files_dir, "system.posix_acl_default", USER_CAN_READ)
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert ACCESS_ACL not in os.listxattr(kit_file)
    assert kit_file.stat().st_mode & 0o7777 == 0o600 and saved_kit(kit_file.read_bytes())


def test_a_new_file_gets_the_directorys_default_acl_as_a_plain_open_would(kits, files_dir,
                                                                          saved_kit):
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


@pytest.mark.parametrize("old_has_it", [False, True])
def test_a_replaced_file_has_the_flags_of_the_old_not_of_its_directory(kits, kit_file, files_dir,
                                                                       saved_kit, old_has_it):
    # A new file inherits nodump from its directory: cleared where the old file lacks it. Either
    # way the file is replaced, not written in place.
    set_nodump_or_skip(files_dir)
    if old_has_it:
        set_nodump_or_skip(kit_file)
    inode = kit_file.stat().st_ino
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK and saved_kit(kit_file.read_bytes())
    assert bool(inode_flags(kit_file) & FS_NODUMP_FL) == old_has_it
    assert kit_file.stat().st_ino != inode


@pytest.mark.parametrize("refused", [False, True])
def test_inode_flags_stay(kits, kit_file, monkeypatch, refused, saved_kit):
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
def test_the_project_of_project_quotas_stays(kits, kit_file, monkeypatch, refused, saved_kit):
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


@needs_root
@pytest.mark.parametrize("mode", [0o2444, 0o6755])
def test_root_replaces_a_file_keeping_owner_group_and_mode(kits, kit_file, trace, mode, saved_kit):
    # 0o2444: read-only. 0o6755: set-id bits that a change of owner after the mode would clear.
    os.chown(kit_file, 4321, 8765)
    kit_file.chmod(mode)
    inode = kit_file.stat().st_ino
    assert kits.saveLumoFile("Demo").RetCode is RetCode.OK
    assert {event for event in trace if event[0] == "write"} == {("write", mode, 4321, 8765)}
    status = kit_file.stat()
    assert (status.st_uid, status.st_gid, status.st_mode & 0o7777) == (4321, 8765, mode)
    assert status.st_ino != inode and saved_kit(kit_file.read_bytes())
