"""The README's usage section runs as written: each python block in a fresh interpreter and a fresh
working directory that holds the sample files of examples/files in ./files, as the section says; and
runs again there, in what the first run left, as a reader who runs it twice would."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SECTION = "## Using orvocore from your own code"
MODULES = ("orvocore.qeldev.QelTableManager", "orvocore.qeldev.DevConverter",
           "orvocore.qeldev.DevVoxa", "orvocore.qeldev.DevTorvelBrenk")


def usage_blocks():
    """(README line number, code) of each fenced python block of the usage section, up to the
    next level-2 heading."""
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    blocks, code, inside = [], None, False
    for number, line in enumerate(lines, 1):
        if line == SECTION:
            inside = True
        elif inside and line.startswith("## "):
            break
        elif inside and code is None and line == "```python":
            code, start = [], number + 1
        elif code is not None and line == "```":
            blocks.append((start, "\n".join(code) + "\n"))
            code = None
        elif code is not None:
            code.append(line)
    return blocks


def imported_modules(code):
    """The orvocore.qeldev modules a block imports, by their full names."""
    found = set()
    for package, names in re.findall(r"^from (orvocore\.qeldev\S*) import (.+)$", code, re.M):
        found.add(package)
        found.update(package + "." + name.split("#")[0].strip() for name in names.split(","))
    return found


def test_usage_section_has_a_block_for_every_module():
    blocks = usage_blocks()
    assert blocks, "README.md has no python blocks under " + SECTION
    imported = set().union(*(imported_modules(code) for _, code in blocks))
    assert [m for m in MODULES if m not in imported] == []


@pytest.fixture
def sample_workdir(tmp_path):
    """A working directory with the sample files in ./files and no ORVOCORE_FILES_DIR set."""
    shutil.copytree(ROOT / "examples" / "files", tmp_path / "files")
    env = dict(os.environ)
    env.pop("ORVOCORE_FILES_DIR", None)
    return tmp_path, env


@pytest.mark.parametrize("line, code", [pytest.param(line, code, id="README.md:%d" % line)
                                        for line, code in usage_blocks()])
def test_usage_block_runs_as_written(line, code, sample_workdir):
    cwd, env = sample_workdir
    for run in ("first", "second"):
        done = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, "block at README.md line %d, %s run:\n%s" % (
            line, run, done.stderr)
