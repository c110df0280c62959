"""A kit rename moves the kit's own file, then rewrites its name row: one directory entry holds the
kit at every instant, the file keeps its mode, owner, attributes and links, an interrupt anywhere
leaves the table naming kits in files only, and a rename not yet finished reads as its new name."""
import builtins
import errno
import glob
import os
import re
import stat

import pytest

from orvocore.QelPublic import RetCode

STAMP = re.compile(r"^(.+)_\d{16}[+-]\d{4}$")
S0, S1 = "2024030514070987+0800", "2025010100000000+0000"
GOOD = dict(spacing=[5.0, 5.0], steeringH=[-45, 45], steeringV=[-45, 45], offsetTx=[1, 2, 3, 4],
            offsetRx=[1, 2, 3, 4])


def kit_files(directory):
    """Every name in the directory (temporary files included)."""
    return sorted(os.listdir(directory))


@pytest.fixture(params=["reading", "edit"])
def way(request):
    """How the kit is renamed: by reading the files (the unstamped "Demo"), or by an edit that
    renames the stamped "Demo_<stamp>" to "New"."""
    return request.param


@pytest.fixture
def demo_kit(write_kit, kit_rows, way):
    """The file of the kit to rename."""
    name = "Demo" if way == "reading" else "Demo_" + S0
    return write_kit(name, kit_rows(name=name, kind=1))


def rename(manager, way):
    """Renames the kit: the reading itself, or an edit after a reading."""
    if way == "reading":
        return manager.getLumoList()
    return manager.setLumoInfo("Demo_" + S0, newKitName="New", **GOOD)


def only_kit_file(files_dir, base):
    [name] = kit_files(files_dir)
    kit = name[len("LUMO_"):-len(".csv")]
    assert name.startswith("LUMO_") and STAMP.match(kit).group(1) == base, name
    return files_dir / name, kit


# --- What the moved file keeps ------------------------------------------------------------------

@pytest.mark.skipif(os.geteuid() != 0, reason="only root makes files of another user")
def test_a_renamed_kit_file_keeps_its_mode_owner_and_attributes_and_other_links_their_text(
        kit_manager, demo_kit, files_dir, tmp_path, way):
    # The kit file is another user's, private, with an extended attribute and a second name
    # outside the files directory; root lists (and edits) the kits.
    os.chown(demo_kit, 65534, 65534)
    demo_kit.chmod(0o600)
    try:
        os.setxattr(demo_kit, "user.origin", b"bench")
    except OSError as e:
        pytest.skip("no user extended attributes here: %s" % e)
    backup = tmp_path / "backup.csv"
    os.link(demo_kit, backup)
    old_text = demo_kit.read_bytes()
    manager = kit_manager()
    manager.getLumoList()
    assert rename(manager, way).RetCode is RetCode.OK
    path, kit = only_kit_file(files_dir, "Demo" if way == "reading" else "New")
    status = path.stat()
    assert (stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid) == (0o600, 65534, 65534)
    assert os.getxattr(path, "user.origin") == b"bench"
    # The renamed kit has a file of its own: the other link keeps its text.
    assert not os.path.samefile(path, backup) and status.st_nlink == 1
    assert backup.read_bytes() == old_text and backup.stat().st_nlink == 1
    assert path.read_bytes().startswith(("LUMO_NAME,%s\r\n" % kit).encode())
    assert list(manager._LumoTable) == [kit]


READ_TWICE = r"""
os.environ["ORVOCORE_FILES_DIR"] = "kits"
import logging
errors = []
class Errors(logging.Handler):
    def emit(self, record):
        errors.append(record.getMessage())
logging.getLogger().addHandler(Errors(logging.ERROR))
for reading in ("first", "second"):
    m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
    seen[reading] = [m.getLumoList().RetData, sorted(os.listdir("kits")), list(errors)]
    errors.clear()
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="only root makes files of another user")
def test_a_name_row_the_reader_may_not_write_leaves_the_rename_unfinished(other_user, kit_rows,
                                                                          kit_text):
    # Root's kit file, readable by all, in a directory every user may write: "nobody" may move it
    # but not write it. The kit moves, keeps root's file, and reads as its new name from then on.
    kits = other_user.work / "kits"
    kits.mkdir()
    kits.chmod(0o777)
    (kits / "LUMO_Demo.csv").write_bytes(kit_text(kit_rows(name="Demo", kind=1)).encode())
    seen = other_user(READ_TWICE)
    [names, files, errors] = seen["first"]
    [kit] = names
    assert STAMP.match(kit).group(1) == "Demo" and files == ["LUMO_%s.csv" % kit]
    assert errors == ["exception", "Rename file failed"]  # the name row could not be written
    assert seen["second"] == [[kit], files, []]
    status = (kits / files[0]).stat()
    assert (status.st_uid, stat.S_IMODE(status.st_mode)) == (0, 0o644)
    assert (kits / files[0]).read_bytes().startswith(b"LUMO_NAME,Demo\r\n")


# --- Interrupts and failures --------------------------------------------------------------------

def is_directory(fd):
    return stat.S_ISDIR(os.fstat(fd).st_mode)


# Host functions interrupted at their first matching call: before the file moves (while a free
# stamp is looked for), and after it (the directory sync, the name row's writing into the moved
# file, its cut to length).
INTERRUPTS = {
    "looking for a stamp": ("os.path", "lexists", lambda *args: True),
    "syncing the directory": ("os", "fsync", lambda fd: is_directory(fd)),
    "writing the name row": ("os", "write", lambda fd, data: True),
    "cutting the name row to length": ("os", "ftruncate", lambda *args: True),
}


@pytest.mark.parametrize("where", list(INTERRUPTS))
def test_an_interrupt_anywhere_in_a_rename_keeps_the_kit_in_one_file(
        kit_manager, demo_kit, files_dir, monkeypatch, way, where):
    module, name, matches = INTERRUPTS[where]
    target = os.path if module == "os.path" else os
    real = getattr(target, name)
    manager = kit_manager()
    if way == "edit":
        manager.getLumoList()
    before = dict(manager._LumoTable)

    def interrupted(*args, **kwargs):
        if matches(*args):
            monkeypatch.setattr(target, name, real)
            raise KeyboardInterrupt
        return real(*args, **kwargs)

    monkeypatch.setattr(target, name, interrupted)
    with pytest.raises(KeyboardInterrupt):
        rename(manager, way)
    monkeypatch.setattr(target, name, real)
    moved = not demo_kit.exists()
    assert moved is (where != "looking for a stamp")
    # The table names the kit where its one file is.
    if moved:
        path, kit = only_kit_file(files_dir, "New" if way == "edit" else "Demo")
        assert list(manager._LumoTable) == [kit]
    else:
        assert kit_files(files_dir) == [demo_kit.name]
        kit = demo_kit.name[len("LUMO_"):-len(".csv")]
        assert list(manager._LumoTable) == [kit]
        if way == "edit":
            assert manager._LumoTable[kit] is before[kit]
    # A new reading lists the kit once, under the name of its one file (a reading stamps
    # the unstamped kit first).
    again = kit_manager().getLumoList().RetData
    path, kit = only_kit_file(files_dir, "New" if way == "edit" and moved else "Demo")
    assert again == [kit]


@pytest.mark.parametrize("way", ["edit"])
# No file name, one too long, a name that a kit file's UTF-8 text cannot hold.
@pytest.mark.parametrize("new_name", ["a/b", "K" * 240, "\udcff"])
def test_an_edit_rename_whose_new_file_cannot_be_made_changes_nothing(
        kit_manager, demo_kit, files_dir, log, new_name):
    manager = kit_manager()
    manager.getLumoList()
    [(kit, record)] = manager._LumoTable.items()
    before = {name: (files_dir / name).read_bytes() for name in kit_files(files_dir)}
    ret = manager.setLumoInfo(kit, newKitName=new_name, **GOOD)
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (RetCode.ERROR_BF_LUMO, "exception", None)
    assert list(manager._LumoTable) == [kit] and manager._LumoTable[kit] is record
    assert record["OFFSET_TX"] == [0, 5, 15, 10]
    assert {name: (files_dir / name).read_bytes() for name in kit_files(files_dir)} == before
    assert [line for _, level, line in log() if level == "ERROR"][-2:] == [
        "exception", "Rename file failed"]


def test_a_failed_directory_sync_after_the_move_is_reported_and_the_rename_kept(
        kit_manager, demo_kit, files_dir, monkeypatch, log, way):
    manager = kit_manager()
    if way == "edit":
        manager.getLumoList()
    real_fsync = os.fsync

    def failing_once(fd):
        if is_directory(fd):
            monkeypatch.setattr(os, "fsync", real_fsync)
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return real_fsync(fd)

    monkeypatch.setattr(os, "fsync", failing_once)
    ret = rename(manager, way)
    if way == "edit":
        assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    assert ("LumoTbl", "ERROR", "Rename file failed") in log()
    path, kit = only_kit_file(files_dir, "Demo" if way == "reading" else "New")
    assert list(manager._LumoTable) == [kit]
    assert path.read_bytes().startswith(("LUMO_NAME,%s\r\n" % kit).encode())


# --- Reading renames not yet finished, and listing again ---------------------------------------

@pytest.mark.parametrize("file_kit, name_row, kind, listed", [
    ("Demo_" + S0, "Demo", 1, "Demo_" + S0),  # a reading's rename, interrupted
    ("New_" + S1, "Old_" + S0, 1, "New_" + S1),  # an edit's rename, interrupted
    ("Demo_" + S0, "Other_" + S0, 1, "Demo_" + S0),  # an edit's rename within one hundredth
    ("Demo_" + S0, "Demo", 0, "Demo"),  # an official kit: its name row holds
    ("Legacy", "Demo_" + S0, 1, "Demo_" + S0),  # no stamp in the file name
    ("Demo_final", "Demo", 1, None),  # no valid stamp: renamed as an unstamped kit
])
def test_the_name_of_a_kit_read(kit_manager, write_kit, kit_rows, files_dir, file_kit, name_row,
                                kind, listed):
    path = write_kit(file_kit, kit_rows(name=name_row, kind=kind))
    text = path.read_bytes()
    names = kit_manager().getLumoList().RetData
    if listed is None:
        [name] = names
        assert STAMP.match(name).group(1) == "Demo" and not path.exists()
    else:
        assert names == [listed]
        assert kit_files(files_dir) == [path.name] and path.read_bytes() == text


def test_listing_again_is_bounded(kit_manager, write_kit, kit_rows, files_dir, monkeypatch, log):
    # Every kit file is renamed by "another process" just before it is opened: each listing finds
    # a new file gone in turn, and the reading stops after ten listings.
    write_kit("K0", kit_rows(name="K0", kind=0))
    real_open, real_glob = builtins.open, glob.glob
    listings = []

    def moving_open(file, *args, **kwargs):
        name = os.path.basename(os.fspath(file))
        if name.startswith("LUMO_K"):
            number = int(name[len("LUMO_K"):-len(".csv")])
            os.rename(file, files_dir / ("LUMO_K%d.csv" % (number + 1)))
        return real_open(file, *args, **kwargs)

    def counted_glob(*args, **kwargs):
        listings.append(1)
        return real_glob(*args, **kwargs)

    monkeypatch.setattr(builtins, "open", moving_open)
    monkeypatch.setattr(glob, "glob", counted_glob)
    ret = kit_manager().parse()
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_NO_LUMO, "No available Lumo table here")
    assert len(listings) == 10 and kit_files(files_dir) == ["LUMO_K10.csv"]
    assert [line for _, level, line in log() if level == "ERROR"] == [
        "No available Lumo table here"]
