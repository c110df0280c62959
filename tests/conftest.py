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


class ScriptedTransport:
    """Records every line sent and answers from a table per keyword.

    An answer is a text or integer, a ready RetType (a failed exchange, or a result code
    over USB), an exception instance to raise, or a list of these given out in turn (the
    last one repeats). A keyword without an entry fails the test.
    """

    def __init__(self, answers):
        self.answers = dict(answers)
        self.sent = []

    def exchange(self, line, kind):
        self.sent.append(line)
        answer = self.answers[line.split(" ", 1)[0]]
        if isinstance(answer, list):
            answer = answer.pop(0) if len(answer) > 1 else answer[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    @property
    def keywords(self):
        return [line.split(" ", 1)[0] for line in self.sent]


@pytest.fixture
def scripted_transport():
    """The class of a scripted device transport: scripted_transport(answers)."""
    return ScriptedTransport


@pytest.fixture
def failure():
    """Makes a ready failure record as the transport hands it over."""
    from orvocore.QelPublic import RetCode
    from orvocore.QelUtils import RetType

    def make(code=RetCode.ERROR_CMD, msg="no answer"):
        return RetType(code, msg)

    return make
