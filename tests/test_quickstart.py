"""examples/quickstart.py runs to its end on a copy of the sample files, and each section of its
output comes under its own title."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Title, and a line that only that section prints.
SECTIONS = [
    ("Tables", "calibration parse: [RetType] OK"),
    ("Converter", "LO read back (kHz): {'UDFreq': 24000000.0, 'RFFreq': 0, 'IFFreq': 0}"),
    ("Converter box", "serial numbers: {'VOXA': 'VX-DEMO-7', 'PELL': 'UDC-DEMO-01'}"),
    ("Dual beamformer box", "set LO 21 GHz: [RetType] OK"),
]


def test_quickstart_prints_its_sections_under_their_titles(tmp_path):
    files = tmp_path / "files"
    shutil.copytree(ROOT / "examples" / "files", files)
    env = dict(os.environ, ORVOCORE_FILES_DIR=str(files))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr

    # The output split at its title lines: the text before the first title, then one part per title.
    parts = re.split(r"^== (.+) ==$", done.stdout, flags=re.M)
    assert parts[0] == ""
    titles, bodies = parts[1::2], parts[2::2]
    assert titles == [title for title, _ in SECTIONS]
    for (title, line), body in zip(SECTIONS, bodies):
        assert line in body.splitlines(), title
    assert (files / "BeamTable" / "Beam_Configuration_SN-DEMO-01_28GHz.json").is_file()
