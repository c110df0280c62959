import logging
import sys
import types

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


@pytest.fixture
def install_db_client(monkeypatch):
    """install_db_client(DBQueryer) puts a fake orvocore.db.QelDBQueryer module in place."""
    def install(queryer_class):
        module = types.ModuleType("orvocore.db.QelDBQueryer")
        module.DBQueryer = queryer_class
        monkeypatch.setitem(sys.modules, "orvocore.db.QelDBQueryer", module)
    return install
