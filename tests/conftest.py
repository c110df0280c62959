import logging

import pytest


@pytest.fixture
def files_dir(tmp_path, monkeypatch):
    """An empty files directory that the modules find through ORVOCORE_FILES_DIR."""
    directory = tmp_path / "files"
    directory.mkdir()
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(directory))
    return directory


@pytest.fixture
def log(caplog):
    """Every log record, at every level, as (logger name, level name, message) triples."""
    caplog.set_level(logging.DEBUG)

    def records():
        return [(r.name, r.levelname, r.getMessage()) for r in caplog.records]

    return records
