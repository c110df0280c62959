"""A kit rename moves the kit's own file, then rewrites that very file's name row: one directory
entry holds the kit at every instant, the file keeps its mode, owner and attributes (a file of
several links is copied, its other links keep the old text), nothing another process puts at the
new name meanwhile is written, an interrupt anywhere leaves the table naming kits in files only,
and a rename not yet finished reads as its new name."""
import errno
import glob
import json
import os
import re
import stat
import subprocess
import sys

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

@pytest.mark.parametrize("second_name", ["beside it", "in a backup"])
def test_a_renamed_kit_file_keeps_its_mode_owner_attributes_but_not_its_other_links(
        kit_manager, demo_kit, files_dir, tmp_path, way, second_name):
    # A private kit file with an extended attribute (another user's, when root lists the kits)
    # and a second hard link: beside it, or in a backup of the directory made with `cp -al`. The
    # renamed kit gets a file of its own; the other name keeps the old text.
    owner = (65534, 65534) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    os.chown(demo_kit, *owner)
    demo_kit.chmod(0o600)
    try:
        os.setxattr(demo_kit, "user.origin", b"bench")
    except OSError as e:
        pytest.skip("no user extended attributes here: %s" % e)
    if second_name == "beside it":
        backup = files_dir / (demo_kit.name + ".bak")
    else:
        (tmp_path / "backup").mkdir()
        backup = tmp_path / "backup" / demo_kit.name
    os.link(demo_kit, backup)
    old_text = demo_kit.read_bytes()
    manager = kit_manager()
    manager.getLumoList()
    assert rename(manager, way).RetCode is RetCode.OK
    [name] = [name for name in kit_files(files_dir) if name != backup.name]
    path, kit = files_dir / name, name[len("LUMO_"):-len(".csv")]
    assert STAMP.match(kit).group(1) == ("Demo" if way == "reading" else "New")
    status = path.stat()
    assert (stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid) == (0o600,) + owner
    assert os.getxattr(path, "user.origin") == b"bench"
    assert status.st_nlink == 1 and backup.stat().st_nlink == 1
    assert path.read_bytes().startswith(("LUMO_NAME,%s\r\n" % kit).encode())
    assert backup.read_bytes() == old_text and not demo_kit.exists()
    assert list(manager._LumoTable) == [kit]


def test_without_an_exchanging_rename_another_link_keeps_its_text_too(
        write_kit, kit_rows, files_dir, failing_renameat2):
    # renameat2 refused (RENAME_EXCHANGE with it): the file of its own takes the moved link's
    # place by a look and a plain rename under the directory's lock.
    path = write_kit("Demo", kit_rows(name="Demo", kind=1))
    backup = files_dir / "backup.bak"
    os.link(path, backup)
    old_text = path.read_bytes()
    script = ("from orvocore.qeldev import QelTableManager as T\n"
              "print(T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])"
              ".getLumoList().RetData[0])\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, env=failing_renameat2(errno.EINVAL))
    assert done.returncode == 0, done.stderr
    kit = done.stdout.strip()
    assert STAMP.match(kit).group(1) == "Demo"
    assert kit_files(files_dir) == sorted([backup.name, "LUMO_%s.csv" % kit])
    new = files_dir / ("LUMO_%s.csv" % kit)
    assert new.stat().st_nlink == 1 and backup.stat().st_nlink == 1
    assert new.read_bytes().startswith(("LUMO_NAME,%s\r\n" % kit).encode())
    assert backup.read_bytes() == old_text


# Renames the kit by `way` (arguments: `way`, the kit's old file name, the moved name's prefix,
# and the rows after the name row of the other process's kit). Another process's save lands on
# the kit's moved file (its own file renamed there) once, at the rename's first host open, write
# or sync after the move. Prints the outcome, the table and the other process's file (name, kit,
# text).
SAVED_OVER_THE_MOVED_NAME = r"""
GOOD = %r
way, old, prefix, rest = sys.argv[1:]
directory = os.environ["ORVOCORE_FILES_DIR"]
theirs = []

def moved():
    names = os.listdir(directory)
    return [] if old in names else [name for name in names if name.startswith(prefix)]

def another_process_saves():
    [name] = moved()
    kit = name[len("LUMO_"):-len(".csv")]
    text = "LUMO_NAME,%%s\r\n%%s" %% (kit, rest)
    with open(os.path.join(directory, "theirs.part"), "w", newline="") as f:
        f.write(text)
    os.rename(os.path.join(directory, "theirs.part"), os.path.join(directory, name))
    theirs.append([name, kit, text])

def after_the_move(real):
    def call(*args, **kwargs):
        if not theirs and moved():
            another_process_saves()
        return real(*args, **kwargs)
    return call

m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
if way == "edit":
    m.getLumoList()
for name in ("open", "write", "fsync"):
    setattr(os, name, after_the_move(getattr(os, name)))
if way == "edit":
    ret = m.setLumoInfo(%r, newKitName="New", **GOOD)
else:
    ret = m.getLumoList()
print(json.dumps([ret.RetCode.name, ret.RetMsg, list(m._LumoTable), theirs]))
"""


def test_without_an_exchanging_rename_a_file_saved_over_the_moved_name_is_never_replaced(
        kit_child, demo_kit, kit_rows, kit_text, files_dir, tmp_path, failing_renameat2, way):
    # The kit file has a second link, so its file of its own is put at the new name after the
    # move; renameat2 refused, by a look and a plain rename under the directory's lock. Another
    # process saved its own file there meanwhile: that file stays, the file of its own goes, the
    # other link keeps the old text, and the rename ends as for a kit moved away.
    backup = tmp_path / "backup.csv"
    os.link(demo_kit, backup)
    old_text = backup.read_bytes()
    rest = kit_text(kit_rows(name=None, kind=1, offsets=(7, 7, 7, 7)))
    prefix = "LUMO_Demo_" if way == "reading" else "LUMO_New_"
    done = kit_child(SAVED_OVER_THE_MOVED_NAME % (GOOD, "Demo_" + S0), way, demo_kit.name,
                     prefix, rest, env=failing_renameat2(errno.EINVAL))
    assert done.returncode == 0, done.stderr
    code, message, table, theirs = json.loads(done.stdout)
    [(name, kit, text)] = theirs
    assert kit_files(files_dir) == [name]  # no temporary file left
    assert (files_dir / name).read_bytes() == text.encode()
    assert (files_dir / name).stat().st_nlink == 1
    assert backup.read_bytes() == old_text and backup.stat().st_nlink == 1
    if way == "reading":  # listed again: the other process's kit
        assert (code, table) == ("OK", [kit])
    else:
        assert (code, message, table) == ("ERROR_BF_LUMO", "exception", [])


@pytest.mark.parametrize("target_links", [1, 2])
def test_a_kit_file_that_is_a_link_is_renamed_and_its_target_rewritten(
        kit_manager, kit_rows, kit_text, files_dir, tmp_path, way, target_links):
    # The link is the kit's file: it moves, and its target (of several links or not) is written
    # in place, as a save through the link would.
    name = "Demo" if way == "reading" else "Demo_" + S0
    target = tmp_path / "kit.csv"
    target.write_bytes(kit_text(kit_rows(name=name, kind=1)).encode())
    if target_links == 2:
        os.link(target, tmp_path / "backup.csv")
    (files_dir / ("LUMO_%s.csv" % name)).symlink_to(target)
    manager = kit_manager()
    manager.getLumoList()
    assert rename(manager, way).RetCode is RetCode.OK
    [link] = files_dir.iterdir()
    kit = link.name[len("LUMO_"):-len(".csv")]
    assert STAMP.match(kit).group(1) == ("Demo" if way == "reading" else "New")
    assert os.readlink(link) == str(target)
    assert target.read_bytes().startswith(("LUMO_NAME,%s\r\n" % kit).encode())
    assert target.stat().st_nlink == target_links
    assert list(manager._LumoTable) == [kit]


def test_a_renamed_kit_file_holds_exactly_its_new_text(kit_manager, write_kit, kit_rows, kit_text,
                                                      files_dir, way):
    # The old file is longer than the new text (rows past the kit's, which a reading drops; long
    # offsets, which an edit shortens): the rewrite's padding is cut off, nothing is left behind.
    if way == "reading":
        write_kit("Demo", kit_text(kit_rows(name="Demo", kind=1)) +
                  "NOTE,a row that the kit does not keep\r\n" * 8)
        offsets = ("0", "5", "15", "10")
    else:
        write_kit("Demo_" + S0, kit_rows(name="Demo_" + S0, kind=1,
                                         offsets=(1000, 2000, 3000, 4000)))
        offsets = (1, 2, 3, 4)
    manager = kit_manager()
    if way == "edit":
        manager.getLumoList()
    assert rename(manager, way).RetCode is RetCode.OK
    path, kit = only_kit_file(files_dir, "Demo" if way == "reading" else "New")
    assert path.read_bytes() == kit_text(kit_rows(name=kit, kind=1, offsets=offsets)).encode()


@pytest.mark.parametrize("links", [1, 2], ids=["one link", "two links"])
def test_an_edit_renames_a_kit_that_the_reading_stamped_into_one_file(
        kit_manager, write_kit, kit_rows, kit_text, files_dir, tmp_path, links):
    # The reading stamps the unstamped "Old" (giving a file of two links a file of its own); an
    # edit then renames the stamped kit: the file the reading left moves again, and the table and
    # the file end under one name.
    path = write_kit("Old", kit_rows(name="Old", kind=1))
    old_text = path.read_bytes()
    backup = tmp_path / "backup.csv"
    if links == 2:
        os.link(path, backup)
    manager = kit_manager()
    [stamped] = manager.getLumoList().RetData
    assert STAMP.match(stamped).group(1) == "Old"
    ret = manager.setLumoInfo(stamped, newKitName="New", **GOOD)
    assert ret.RetCode is RetCode.OK
    path, kit = only_kit_file(files_dir, "New")
    assert ret.RetData == kit and list(manager._LumoTable) == [kit]
    assert path.read_bytes() == kit_text(kit_rows(name=kit, kind=1, offsets=(1, 2, 3, 4))).encode()
    assert path.stat().st_nlink == 1
    if links == 2:
        assert backup.read_bytes() == old_text and backup.stat().st_nlink == 1
    assert kit_manager().getLumoList().RetData == [kit]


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
def test_a_kit_file_the_reader_may_not_write_is_not_moved(other_user, kit_rows, kit_text):
    # Root's kit file, readable by all, in a directory every user may write: "nobody" could move
    # it but not write it, so its reading fails the rename before anything moves, each time.
    kits = other_user.work / "kits"
    kits.mkdir()
    kits.chmod(0o777)
    text = kit_text(kit_rows(name="Demo", kind=1)).encode()
    (kits / "LUMO_Demo.csv").write_bytes(text)
    seen = other_user(READ_TWICE)
    for reading in ("first", "second"):
        assert seen[reading] == [["Demo"], ["LUMO_Demo.csv"], ["exception", "Rename file failed"]]
    assert (kits / "LUMO_Demo.csv").read_bytes() == text


@pytest.mark.skipif(os.geteuid() != 0, reason="only root makes files of another user")
def test_a_file_of_several_links_that_cannot_get_a_file_of_its_own_is_not_moved(
        other_user, kit_rows, kit_text):
    # Root's kit file of two links, in a directory every user may write: "nobody" could move it,
    # but cannot make a file of root's for it, so the rename fails before anything moves.
    kits = other_user.work / "kits"
    kits.mkdir()
    kits.chmod(0o777)
    path = kits / "LUMO_Demo.csv"
    path.write_bytes(kit_text(kit_rows(name="Demo", kind=1)).encode())
    os.link(path, other_user.work / "backup.csv")
    text = path.read_bytes()
    seen = other_user(READ_TWICE)
    assert seen["first"] == [["Demo"], ["LUMO_Demo.csv"], ["exception", "Rename file failed"]]
    assert seen["second"] == seen["first"]
    assert path.read_bytes() == text and path.stat().st_nlink == 2
    assert os.path.samefile(path, other_user.work / "backup.csv")


# --- Only the file the kit was read from moves --------------------------------------------------

def edit_or_rename(manager, how, old):
    """An edit of the kit `old` to a stamped "New", or the private rename of `old` to "New_<S1>"
    (the record under the new name first, as the private call wants it)."""
    if how == "edit":
        return manager.setLumoInfo(old, newKitName="New", **GOOD)
    manager._LumoTable["New_" + S1] = manager._LumoTable[old]
    return manager._LumoTableManager__renameLumo(old, "New_" + S1)


@pytest.mark.skipif(os.geteuid() != 0, reason="only root makes files of another user")
@pytest.mark.parametrize("how", ["edit", "private rename"])
@pytest.mark.parametrize("owner, mode", [(65534, 0o777), (65534, 0o1777), (0, 0o777)],
                         ids=["nobody's kit", "nobody's kit, sticky directory", "root's kit"])
def test_a_link_renamed_over_the_kit_file_after_the_reading_is_not_moved(
        other_user, kit_manager, kit_rows, kit_text, tmp_path, monkeypatch, how, owner, mode):
    # Root reads the kits; then another user renames a link to a file of root's over the kit's
    # file (in a sticky directory, only over that user's own). The link is not the file read:
    # nothing moves, nothing is written through it, and the table holds neither name.
    kits = other_user.work / "kits"
    kits.mkdir()
    kits.chmod(mode)
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(kits))
    old = "Demo_" + S0
    demo = kits / ("LUMO_%s.csv" % old)
    demo.write_bytes(kit_text(kit_rows(name=old, kind=1)).encode())
    os.chown(demo, owner, owner)
    (kits / "LUMO_Z.csv").write_bytes(kit_text(kit_rows(name="Z", kind=0)).encode())
    private = tmp_path / "private"
    private.write_bytes(b"root's own file\n")
    private.chmod(0o600)
    manager = kit_manager()
    assert sorted(manager.getLumoList().RetData) == [old, "Z"]
    other_user(SWAP_IN_A_LINK % (str(private), demo.name))
    ret = edit_or_rename(manager, how, old)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    assert private.read_bytes() == b"root's own file\n"
    assert stat.S_IMODE(private.stat().st_mode) == 0o600 and private.stat().st_nlink == 1
    assert os.readlink(demo) == str(private)
    assert kit_files(kits) == sorted([demo.name, "LUMO_Z.csv"])
    assert sorted(manager._LumoTable) == ["Z"]


@pytest.mark.parametrize("how", ["edit", "private rename"])
def test_a_kit_that_another_process_deleted_stays_deleted(kit_manager, write_kit, kit_rows,
                                                          files_dir, how):
    old = "Demo_" + S0
    path = write_kit(old, kit_rows(name=old, kind=1))
    write_kit("Z", kit_rows(name="Z", kind=0))
    manager = kit_manager()
    manager.getLumoList()
    path.unlink()  # another process's deletion, after the reading
    ret = edit_or_rename(manager, how, old)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    assert sorted(manager._LumoTable) == ["Z"]
    assert kit_files(files_dir) == ["LUMO_Z.csv"]


@pytest.mark.parametrize("how", ["edit", "private rename"])
def test_a_kit_made_again_in_memory_after_its_deletion_is_renamed_in_memory_only(
        kit_manager, write_kit, kit_rows, files_dir, how):
    # This manager deleted the kit, then made it again in memory; meanwhile another process saved
    # a file at its old name. That file is not this kit's: it stays where and as it is.
    old = "Demo_" + S0
    write_kit(old, kit_rows(name=old, kind=1))
    write_kit("Z", kit_rows(name="Z", kind=0))
    manager = kit_manager()
    manager.getLumoList()
    assert manager.deleteLumoInfo(old).RetCode is RetCode.OK
    assert manager.setLumoInfo(old, **GOOD).RetCode is RetCode.OK
    theirs = write_kit(old, kit_rows(name=old, kind=1, offsets=(7, 7, 7, 7)))
    text, identity = theirs.read_bytes(), (theirs.stat().st_dev, theirs.stat().st_ino)
    ret = edit_or_rename(manager, how, old)
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
    [new] = [kit for kit in manager._LumoTable if kit != "Z"]
    assert STAMP.match(new).group(1) == "New"
    assert manager._LumoTable[new]["OFFSET_TX"] == [1, 2, 3, 4]
    assert kit_files(files_dir) == sorted([theirs.name, "LUMO_Z.csv"])
    assert theirs.read_bytes() == text
    assert (theirs.stat().st_dev, theirs.stat().st_ino) == identity


# --- Another process between the move and the rewrite --------------------------------------------

def is_directory(fd):
    return stat.S_ISDIR(os.fstat(fd).st_mode)


def between_move_and_rewrite(monkeypatch, step):
    """Runs `step` (another process's) once, at the directory sync that follows the move."""
    real = os.fsync

    def sync(fd):
        if is_directory(fd):
            monkeypatch.setattr(os, "fsync", real)
            step()
        return real(fd)

    monkeypatch.setattr(os, "fsync", sync)


def moved_file(directory, way):
    [path] = directory.glob("LUMO_Demo_*.csv" if way == "reading" else "LUMO_New_*.csv")
    return path


def warnings_and_errors(log):
    return [(level, line) for _, level, line in log() if level in ("WARNING", "ERROR")]


def followed_a_kit_moved_away(ret, manager, log, way, listed):
    """After the kit moved on under the rename: a reading lists `listed` quietly; an edit fails
    and its table holds only the official kit "Z"."""
    if way == "reading":
        assert sorted(ret.RetData) == sorted(listed)
        assert warnings_and_errors(log) == []
    else:
        assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
        assert list(manager._LumoTable) == ["Z"]
        assert warnings_and_errors(log) == [("ERROR", "exception"),
                                            ("ERROR", "Rename file failed")]


SWAP_IN_A_LINK = r"""
os.symlink(%r, "kits/link")
os.rename("kits/link", "kits/" + %r)
"""


def test_a_link_renamed_over_the_moved_file_is_never_written_through(
        other_user, kit_manager, kit_rows, kit_text, tmp_path, monkeypatch, log, way):
    # Another user's kit in a directory that user may write; root reads (and edits) it. Between
    # root's move and its rewrite, the other user renames a link to a file of root's over the
    # moved file: that file stays as it was, and the link is read as any other file (no kit).
    kits = other_user.work / "kits"
    kits.mkdir()
    kits.chmod(0o777)
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(kits))
    name = "Demo" if way == "reading" else "Demo_" + S0
    demo = kits / ("LUMO_%s.csv" % name)
    demo.write_bytes(kit_text(kit_rows(name=name, kind=1)).encode())
    (kits / "LUMO_Z.csv").write_bytes(kit_text(kit_rows(name="Z", kind=0)).encode())
    if os.geteuid() == 0:
        os.chown(demo, 65534, 65534)
    private = tmp_path / "private"
    private.write_bytes(b"root's own file\n")
    private.chmod(0o600)
    manager = kit_manager()
    if way == "edit":
        manager.getLumoList()
    swapped = []

    def swap():
        swapped.append(moved_file(kits, way).name)
        other_user(SWAP_IN_A_LINK % (str(private), swapped[0]))

    between_move_and_rewrite(monkeypatch, swap)
    ret = rename(manager, way)
    assert private.read_bytes() == b"root's own file\n"
    assert os.readlink(kits / swapped[0]) == str(private)
    assert sorted(os.listdir(kits)) == sorted(["LUMO_Z.csv", swapped[0]])
    assert list(manager._LumoTable) == ["Z"]
    if way == "edit":
        assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_LUMO, "exception")
        assert warnings_and_errors(log)[-2:] == [("ERROR", "exception"),
                                                 ("ERROR", "Rename file failed")]


@pytest.mark.parametrize("meanwhile", ["renamed", "deleted"])
def test_a_kit_renamed_or_deleted_between_the_move_and_the_rewrite_is_not_made_again(
        kit_manager, demo_kit, write_kit, kit_rows, kit_text, files_dir, monkeypatch, log, way,
        meanwhile):
    # Another process renames the moved kit (its edit: the move, then its own name row), or
    # deletes it, before this process rewrites it: exactly one file holds the kit (none after
    # the deletion), untouched by this process, and the table says so.
    official = write_kit("Z", kit_rows(name="Z", kind=0))
    others = "Other_" + S1
    others_file = files_dir / ("LUMO_%s.csv" % others)
    others_text = kit_text(kit_rows(name=others, kind=1, offsets=(7, 7, 7, 7))).encode()
    manager = kit_manager()
    if way == "edit":
        manager.getLumoList()

    def another_process():
        moved = moved_file(files_dir, way)
        if meanwhile == "deleted":
            moved.unlink()
            return
        os.rename(moved, others_file)
        with open(others_file, "r+b") as f:
            f.write(others_text)
            f.truncate()

    between_move_and_rewrite(monkeypatch, another_process)
    ret = rename(manager, way)
    left = [others] if meanwhile == "renamed" else []
    assert kit_files(files_dir) == sorted([official.name] + ["LUMO_%s.csv" % kit for kit in left])
    if left:
        assert others_file.read_bytes() == others_text
    followed_a_kit_moved_away(ret, manager, log, way, ["Z"] + left)


def test_another_file_renamed_over_a_moved_kit_of_several_links_is_left_as_it_is(
        kit_manager, demo_kit, write_kit, kit_rows, kit_text, files_dir, tmp_path, monkeypatch,
        log, way):
    # The kit file has a second link in a backup, so its file of its own is exchanged in at the
    # new name after the move. Before that, another process renames its own file over the moved
    # name: that file stays at the name with its text, the file of its own goes, the backup
    # keeps the old text, and the table follows as for a kit moved away.
    official = write_kit("Z", kit_rows(name="Z", kind=0))
    (tmp_path / "backup").mkdir()
    backup = tmp_path / "backup" / demo_kit.name
    os.link(demo_kit, backup)
    old_text = demo_kit.read_bytes()
    manager = kit_manager()
    if way == "edit":
        manager.getLumoList()
    theirs = []

    def another_process():
        moved = moved_file(files_dir, way)
        kit = moved.name[len("LUMO_"):-len(".csv")]
        text = kit_text(kit_rows(name=kit, kind=1, offsets=(7, 7, 7, 7))).encode()
        part = files_dir / "theirs.part"
        part.write_bytes(text)
        os.rename(part, moved)
        theirs.append((moved, kit, text))

    between_move_and_rewrite(monkeypatch, another_process)
    ret = rename(manager, way)
    [(path, kit, text)] = theirs
    assert kit_files(files_dir) == sorted([official.name, path.name])  # no temporary file left
    assert path.read_bytes() == text and path.stat().st_nlink == 1
    assert backup.read_bytes() == old_text and backup.stat().st_nlink == 1
    followed_a_kit_moved_away(ret, manager, log, way, ["Z", kit])
    if way == "reading":
        assert manager._LumoTable[kit]["OFFSET_TX"] == [7, 7, 7, 7]


# --- Interrupts and failures --------------------------------------------------------------------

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


@pytest.mark.parametrize("call", [1, 2, 3, 4])
def test_an_interrupt_at_any_path_join_of_an_edit_rename_keeps_the_kit_in_one_file(
        kit_manager, write_kit, kit_rows, files_dir, monkeypatch, call):
    # The host's os.path.join interrupted at its n-th call: the table names the kit where its one
    # file is, whether the edit was interrupted or made fewer calls and finished.
    old = "Demo_" + S0
    write_kit(old, kit_rows(name=old, kind=1))
    manager = kit_manager()
    manager.getLumoList()
    real = os.path.join
    calls = []

    def join(*args):
        calls.append(args)
        if len(calls) == call:
            raise KeyboardInterrupt
        return real(*args)

    monkeypatch.setattr(os.path, "join", join)
    try:
        ret = manager.setLumoInfo(old, newKitName="New", **GOOD)
    except KeyboardInterrupt:
        ret = None
    monkeypatch.setattr(os.path, "join", real)
    assert (ret is None) is (len(calls) >= call)
    if ret is not None:
        assert (ret.RetCode, ret.RetMsg) == (RetCode.OK, "")
    [name] = kit_files(files_dir)
    kit = name[len("LUMO_"):-len(".csv")]
    assert list(manager._LumoTable) == [kit]
    assert kit_manager().getLumoList().RetData == [kit]


UNLINK_FAILS_PROBE = r"""
import logging
errors = []
class Errors(logging.Handler):
    def emit(self, record):
        errors.append(record.getMessage())
logging.getLogger().addHandler(Errors(logging.ERROR))
ret = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7]).getLumoList()
print(json.dumps([int(ret.RetCode), ret.RetData, errors]))
"""


@pytest.mark.parametrize("error", [errno.EIO, errno.EPERM], ids=["EIO", "EPERM"])
def test_a_leftover_link_that_cannot_be_removed_fails_the_rename_and_leaves_no_temporary_file(
        kit_child, kit_manager, write_kit, kit_rows, files_dir, tmp_path, failing_unlink, error):
    # A reading's rename of an unstamped kit of two links: once its file of its own is exchanged
    # in, the old link left at the temporary name cannot be removed. The exchange is put back and
    # the rename fails: never an OK with a temporary file left.
    path = write_kit("Demo", kit_rows(name="Demo", kind=1))
    (tmp_path / "backup").mkdir()
    backup = tmp_path / "backup" / path.name
    os.link(path, backup)
    old_text = path.read_bytes()
    done = kit_child(UNLINK_FAILS_PROBE, env=failing_unlink(error))
    assert done.returncode == 0, done.stderr
    code, [kit], errors = json.loads(done.stdout)
    assert code == int(RetCode.OK) and STAMP.match(kit).group(1) == "Demo"
    assert errors == ["exception", "Rename file failed"]
    assert kit_files(files_dir) == ["LUMO_%s.csv" % kit]
    assert backup.read_bytes() == old_text
    assert kit_manager().getLumoList().RetData == [kit]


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


@pytest.mark.parametrize("then", ["delete", "save"])
def test_a_rename_interrupted_within_one_hundredth_is_read_as_its_file(
        kit_manager, write_kit, kit_rows, files_dir, then):
    # An edit's rename of A_<S> to B_<S> (the same stamp) stopped before its rewrite: the kit is
    # B_<S>, the one with a file, which can be deleted and saved.
    path = write_kit("B_" + S0, kit_rows(name="A_" + S0, kind=1))
    manager = kit_manager()
    assert manager.getLumoList().RetData == ["B_" + S0]
    if then == "delete":
        assert manager.deleteLumoInfo("B_" + S0).RetCode is RetCode.OK
        assert kit_files(files_dir) == []
    else:
        assert manager.saveLumoFile("B_" + S0).RetCode is RetCode.OK
        assert kit_files(files_dir) == [path.name]
        assert path.read_bytes().startswith(("LUMO_NAME,B_%s\r\n" % S0).encode())


def test_listing_again_is_bounded(kit_manager, write_kit, kit_rows, files_dir, monkeypatch, log):
    # Every kit file is renamed by "another process" just before it is opened: each listing (two
    # globs that agree) finds a new file gone in turn, and the reading stops after ten listings.
    write_kit("K0", kit_rows(name="K0", kind=0))
    real_open, real_glob = os.open, glob.glob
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

    monkeypatch.setattr(os, "open", moving_open)
    monkeypatch.setattr(glob, "glob", counted_glob)
    ret = kit_manager().parse()
    assert (ret.RetCode, ret.RetMsg) == (RetCode.ERROR_BF_NO_LUMO, "No available Lumo table here")
    assert len(listings) == 2 * 10 and kit_files(files_dir) == ["LUMO_K10.csv"]
    assert [(level, line) for _, level, line in log() if level in ("WARNING", "ERROR")] == [
        ("WARNING", "The kits of %s may be short: it kept changing through 10 listings"
         % files_dir),
        ("ERROR", "No available Lumo table here")]


# --- Without a no-replace rename (renameat2 refused, in a child process) ------------------------

# While another user holds the directory's lock and never lets go: the reading or edit waits
# until its budget is spent, then gives up, nothing moved.
LOCKED_OUT_PROBE = r"""
import json, logging, sys, time
from orvocore.qeldev import QelTableManager as T
GOOD = %r
records = []
class Kept(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.getMessage(), logging.Formatter().format(record)])
logging.getLogger().addHandler(Kept(logging.WARNING))
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
if sys.argv[1] == "edit":
    m.getLumoList()
started = time.monotonic()
if sys.argv[1] == "edit":
    ret = m.setLumoInfo(sys.argv[2], newKitName="New", **GOOD)
else:
    ret = m.getLumoList()
print(json.dumps([time.monotonic() - started, int(ret.RetCode), ret.RetMsg, list(m._LumoTable),
                  records]))
""" % (GOOD,)


def test_a_rename_gives_up_on_a_directory_lock_another_user_holds(
        other_user, held_directory_lock, failing_renameat2, kit_rows, kit_text, way):
    # Every wait of one reading comes out of its one budget of 3 s, and an edit's out of 5 s:
    # three unstamped kits cost a reading no more than one.
    kits = other_user.work / "kits"
    kits.mkdir()
    names = ["Demo%d" % n for n in range(3)] if way == "reading" else ["Demo_" + S0]
    for name in names:
        (kits / ("LUMO_%s.csv" % name)).write_bytes(kit_text(kit_rows(name=name, kind=1)).encode())
    before = {path.name: path.read_bytes() for path in kits.iterdir()}
    held_directory_lock(kits)
    env = failing_renameat2(errno.EINVAL)
    env["ORVOCORE_FILES_DIR"] = str(kits)
    done = subprocess.run([sys.executable, "-c", LOCKED_OUT_PROBE, way, names[0]],
                          capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    waited, code, message, table, records = json.loads(done.stdout)
    bound = 3 if way == "reading" else 5
    assert bound - 0.5 < waited < bound + 1.5
    assert table == names  # each kit under the name its file holds
    if way == "edit":
        assert (code, message) == (int(RetCode.ERROR_BF_LUMO), "exception")
    assert [record[:2] for record in records] == [["ERROR", "exception"],
                                                  ["ERROR", "Rename file failed"]] * len(names)
    assert "BlockingIOError" in records[0][2]
    assert "locked by another process, still after %d s" % bound in records[0][2]
    assert {path.name: path.read_bytes() for path in kits.iterdir()} == before


# "nobody" opens the directory sys.argv[2] and says "ready"; told "lock", it takes the directory's
# lock, as another rename would, says "held" and keeps it until its input ends.
LOCK_THE_DIRECTORY_WHEN_TOLD = r"""
fd = os.open(sys.argv[2], os.O_RDONLY | os.O_DIRECTORY)
print("ready", flush=True)
assert sys.stdin.readline() == "lock\n"
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""

# Reads the kits; at the directory sync after its rename's move (made under the directory's lock,
# let go by then) says "moved" and waits for a line. Answers with the seconds from then to the
# reading's end, the kits listed and the warning and error records (with their traceback).
HELD_AFTER_THE_MOVE = r"""
import json, logging, os, stat, sys, time
from orvocore.qeldev import QelTableManager as T
records = []
class Kept(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.getMessage(), logging.Formatter().format(record)])
logging.getLogger().addHandler(Kept(logging.WARNING))
real_fsync, resumed = os.fsync, []
def fsync(fd):
    if not resumed and stat.S_ISDIR(os.fstat(fd).st_mode):
        print("moved", flush=True)
        sys.stdin.readline()
        resumed.append(time.monotonic())
    return real_fsync(fd)
os.fsync = fsync
names = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7]).getLumoList().RetData
print(json.dumps([time.monotonic() - resumed[0], names, records]), flush=True)
"""


def test_a_reading_s_second_directory_lock_waits_only_what_is_left_of_its_budget(
        other_user, failing_renameat2, kit_rows, kit_text, next_line):
    # Without renameat2, a reading's rename of a kit file of two links takes the directory's lock
    # twice: to move the file, then to put its file of its own at the new name. Between the two,
    # another user takes that lock and keeps it: the second wait comes out of what is left of the
    # reading's 3 s, not 5 s of its own. The rename fails there, the kit moved but not rewritten.
    kits = other_user.work / "kits"
    kits.mkdir()
    path = kits / "LUMO_Demo.csv"
    path.write_bytes(kit_text(kit_rows(name="Demo", kind=1)).encode())
    backup = other_user.work / "backup.csv"
    os.link(path, backup)
    old_text = path.read_bytes()
    holder = other_user.start(LOCK_THE_DIRECTORY_WHEN_TOLD, kits.name)
    assert next_line(holder) == "ready\n"
    env = failing_renameat2(errno.EINVAL)
    env["ORVOCORE_FILES_DIR"] = str(kits)
    reader = subprocess.Popen([sys.executable, "-c", HELD_AFTER_THE_MOVE], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert next_line(reader) == "moved\n"
        holder.stdin.write("lock\n")
        holder.stdin.flush()
        assert next_line(holder) == "held\n"
        reader.stdin.write("go on\n")
        reader.stdin.flush()
        waited, names, records = json.loads(next_line(reader))
    finally:
        reader.kill()
        reader.wait()
    other_user.finish(holder)
    assert [record[:2] for record in records] == [["ERROR", "exception"],
                                                  ["ERROR", "Rename file failed"]]
    assert "BlockingIOError" in records[0][2]
    assert "locked by another process, still after 3 s" in records[0][2]
    assert waited < 4.5
    [kit] = names
    assert STAMP.match(kit).group(1) == "Demo"
    assert kit_files(kits) == ["LUMO_%s.csv" % kit]  # no file of its own left
    assert (kits / ("LUMO_%s.csv" % kit)).read_bytes() == old_text == backup.read_bytes()


# Interrupted at the directory sync, the first host call after the move (the move itself and the
# look before it are system calls, between which no host code runs).
FALLBACK_INTERRUPT_PROBE = r"""
import json, os, stat, sys
from orvocore.qeldev import QelTableManager as T
GOOD = %r
way = sys.argv[1]
real_fsync = os.fsync
interrupted = []
def interrupted_sync(fd):
    if stat.S_ISDIR(os.fstat(fd).st_mode):
        os.fsync = real_fsync
        interrupted.append(fd)
        raise KeyboardInterrupt
    return real_fsync(fd)
m = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7])
if way == "edit":
    m.getLumoList()
os.fsync = interrupted_sync
try:
    if way == "edit":
        m.setLumoInfo(sys.argv[2], newKitName="New", **GOOD)
    else:
        m.getLumoList()
except KeyboardInterrupt:
    pass
os.fsync = real_fsync
table = list(m._LumoTable)
again = T.LumoTableManager(devtype=7, total_ch=4, support_dev=[7]).getLumoList().RetData
print(json.dumps([len(interrupted), table, again]))
""" % (GOOD,)


def test_an_interrupt_after_the_fallback_s_move_keeps_the_table_on_the_kit_file(
        demo_kit, files_dir, failing_renameat2, way):
    done = subprocess.run([sys.executable, "-c", FALLBACK_INTERRUPT_PROBE, way, "Demo_" + S0],
                          capture_output=True, text=True, timeout=60,
                          env=failing_renameat2(errno.EINVAL))
    assert done.returncode == 0, done.stderr
    interrupted, table, again = json.loads(done.stdout)
    path, kit = only_kit_file(files_dir, "Demo" if way == "reading" else "New")
    assert interrupted == 1 and table == [kit] and again == [kit]


EDIT_IN_AN_UNREADABLE_DIRECTORY = r"""
os.environ["ORVOCORE_FILES_DIR"] = "kits"
m = kits()
m._LumoTable[%r] = m._LumoTable.pop("Demo")
assert m.saveLumoFile(%r).RetCode is RetCode.OK
ret = m.setLumoInfo(%r, newKitName="New", **%r)
seen["edit"] = [outcome(ret), ret.RetData, list(m._LumoTable)]
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="only root makes a directory another user can't read")
def test_a_rename_in_a_directory_it_cannot_open_goes_unlocked(other_user, failing_renameat2,
                                                               kit_rows, kit_text, monkeypatch):
    # Root's directory that others may write and search but not read: "nobody" cannot open it to
    # lock it, and still renames its kit there.
    kits = other_user.work / "kits"
    kits.mkdir()
    old = kits / ("LUMO_Demo_%s.csv" % S0)
    old.write_bytes(kit_text(kit_rows(name="Demo_" + S0, kind=1)).encode())
    os.chown(old, 65534, 65534)
    kits.chmod(0o733)
    env = failing_renameat2(errno.EINVAL)
    for variable in ("LD_PRELOAD", "ORVO_TEST_RENAMEAT2_ERRNO"):
        monkeypatch.setenv(variable, env[variable])
    seen = other_user(EDIT_IN_AN_UNREADABLE_DIRECTORY % (("Demo_" + S0,) * 3 + (GOOD,)))
    [outcome, new_name, table] = seen["edit"]
    assert outcome == [int(RetCode.OK), ""]
    assert STAMP.match(new_name).group(1) == "New" and table == [new_name]
    assert os.listdir(kits) == ["LUMO_%s.csv" % new_name]
    text = (kits / ("LUMO_%s.csv" % new_name)).read_bytes()
    assert text.startswith(("LUMO_NAME,%s\r\n" % new_name).encode())
    assert b"OFFSET_TX,1,2,3,4\r\n" in text
