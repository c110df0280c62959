"""The scripts' choice of interpreter for ./.venv: a refused interpreter is named together with
what it says itself."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

# A version shim for a Python that is not selected: it runs, fails and says why.
SHIM = """#!/bin/sh
echo "pyenv: python3.13: command not found" >&2
echo "The 'python3.13' command exists in these Python versions: 3.13.1" >&2
exit 127
"""
# A Python that runs but is too old for the package.
OLD = """#!/bin/sh
case "$2" in *"< (3, 9)"*) exit 1 ;; esac
echo "Python 3.8.18 in /opt/python3.8"
"""


@pytest.mark.parametrize("script, told", [
    (SHIM, ["    pyenv: python3.13: command not found",
            "    The 'python3.13' command exists in these Python versions: 3.13.1"]),
    (OLD, ["    It is Python 3.8.18."]),
    (None, ["    ", "python-under-test: No such file or directory"]),  # the shell's message
])
def test_a_refused_interpreter_shows_its_own_error(tmp_path, script, told):
    python = tmp_path / "python-under-test"
    if script is not None:
        python.write_text(script)
        python.chmod(0o755)
    env = {key: value for key, value in os.environ.items() if key != "VIRTUAL_ENV"}
    env.update(ORVOCORE_PYTHON=str(python), LC_ALL="C")  # the shell's own messages in English
    done = subprocess.run(["bash", "-c", 'set -euo pipefail; source "$0"',
                           str(ROOT / "scripts" / "venv.sh")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    lines = done.stderr.splitlines()
    assert done.returncode == 1 and not (tmp_path / ".venv").exists()
    assert lines[0] == ("'%s' is not a Python 3.9 or newer that runs (set ORVOCORE_PYTHON to one)."
                        % python)
    if script is None:
        assert len(lines) == 2 and lines[1].startswith(told[0]) and lines[1].endswith(told[1])
    else:
        assert lines[1:] == told
