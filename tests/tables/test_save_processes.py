"""Saving one kit file from several processes at once, beside another's deletion of it too, and a
save killed midway."""
import os
import subprocess
import sys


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
                                                                    linked_kit, kit_child,
                                                                    saved_kit):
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


def test_a_save_killed_right_after_publishing_leaves_the_file_one_name(files_dir, kit_child,
                                                                       saved_kit):
    done = kit_child(KILLED_AFTER_PUBLISHING)
    assert (done.returncode, done.stdout) == (0, ""), done.stderr
    path = files_dir / "LUMO_Demo.csv"
    assert path.stat().st_nlink == 1 and saved_kit(path.read_bytes())
    assert os.listdir(files_dir) == [path.name]


# Saves "Demo" (TX offsets 1, 2, 3, 4), then deletes it; at the removal of its file (checked and
# locked by then) says "removing" and waits for a line. Then says its result.
HELD_DELETER = r"""
m = kits()
assert m.saveLumoFile("Demo").RetCode is RetCode.OK
real_remove = os.remove
def remove(path):
    print("removing", flush=True)
    sys.stdin.readline()
    return real_remove(path)
os.remove = remove
print(m.deleteLumoInfo("Demo").RetCode.name, flush=True)
"""

# Saves "Demo" (TX offsets 9, 9, 9, 9) and says its result. It says "waiting" at its first refused
# attempt at a lock, and "still waiting" at the next one: it polls again rather than go on.
WAITING_SAVER = r"""
say_when_waiting(then=lambda: on_refused_lock(lambda: print("still waiting", flush=True)))
print(kits([9] * 4).saveLumoFile("Demo").RetCode.name, flush=True)
"""


def test_a_save_that_replaces_the_file_of_a_deletion_under_way_waits_for_it(
        files_dir, kit_child, saved_kit, next_line):
    # One process deletes its kit and is held at the removal of the file, checked and locked by
    # then. Another saves that kit meanwhile: it must wait for the deletion's lock (seen refused
    # twice while the deletion is held), never replace the file for the removal to take. Once
    # the deletion goes on, the save makes the file anew: told OK, its file stays.
    started = []

    def start(body):
        started.append(subprocess.Popen([sys.executable, "-c", kit_child.script(body)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        return started[-1]

    try:
        deleter = start(HELD_DELETER)
        assert next_line(deleter) == "removing\n"
        saver = start(WAITING_SAVER)
        assert next_line(saver) == "waiting\n"
        assert next_line(saver) == "still waiting\n"
        deleter.stdin.write("go on\n")
        deleter.stdin.flush()
        assert next_line(deleter) == "OK\n"
        assert next_line(saver) == "OK\n"
    finally:
        for child in started:
            child.kill()
            child.communicate()
    path = files_dir / "LUMO_Demo.csv"
    assert os.listdir(files_dir) == [path.name] and saved_kit(path.read_bytes(), (9,) * 4)
