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
    """install_db_client(server) puts a fake orvocore.db.QelDBQueryer module in place whose
    clients record their table name in server.table_names and hand every request to
    server.receive(request, **keywords)."""
    def install(server):
        class DBQueryer:
            def __init__(self, table_name):
                server.table_names.append(table_name)

            def queryDB(self, request, **keywords):
                return server.receive(request, **keywords)

        module = types.ModuleType("orvocore.db.QelDBQueryer")
        module.DBQueryer = DBQueryer
        monkeypatch.setitem(sys.modules, "orvocore.db.QelDBQueryer", module)
    return install
