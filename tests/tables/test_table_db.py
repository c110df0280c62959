"""The remote table store, driven against a scripted query client put in place of
orvocore.db.QelDBQueryer."""
import copy
import logging
import sys
import types

import pytest

from orvocore.QelPublic import RetCode
from orvocore.qeldev import QelTableManager as T

CLIENT_MODULE = "orvocore.db.QelDBQueryer"


class Server:
    """Scripted replies, taken in order; every request is recorded with a snapshot of it."""

    def __init__(self):
        self.table_names = []
        self.requests = []
        self.replies = []

    def reply(self, *replies):
        self.replies.extend(replies)

    def receive(self, request, **keywords):
        self.requests.append((request, copy.deepcopy(request), keywords))
        reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        return reply(request) if callable(reply) else reply

    def sent(self, index=-1):
        request, snapshot, keywords = self.requests[index]
        return snapshot, keywords


def ok(data):
    return {"code": 0, "data": data, "message": ""}


def answer_each(order=None):
    """A batched reply answering each queued query with its query keys, listed in `order`."""
    def reply(request):
        keys = list(request) if order is None else ["query-%d" % n for n in order]
        return ok({key: request[key]["query"] for key in keys})
    return reply


@pytest.fixture
def server(install_db_client):
    server = Server()
    install_db_client(server)
    return server


@pytest.fixture
def template():
    return {"sn": "SN-1", "frequency": 28.0}


@pytest.fixture
def store(server, template):
    return T._QelTableDB(table_name="calibration", temp=template)


def assert_empty_success(ret):
    assert ret.RetCode is RetCode.OK
    assert (ret.RetMsg, ret.RetData) == ("", None)


def test_construction_makes_client_with_table_name(server, template):
    T._QelTableDB("calibration", template)
    assert server.table_names == ["calibration"]
    assert server.requests == []


@pytest.mark.parametrize("temp", [None, [("sn", "SN-1")], "sn", ("sn",)])
def test_template_must_be_a_dict(server, temp):
    with pytest.raises(TypeError, match="temp"):
        T._QelTableDB("calibration", temp)
    assert server.table_names == []


def test_single_query_payload(server, store, template):
    server.reply(ok({"VER": "3.0.0"}))
    ret = store.query("VER")
    assert ret.RetCode is RetCode.OK
    assert (ret.RetMsg, ret.RetData) == ("", "3.0.0")
    request, payload, keywords = server.requests[0]
    assert keywords == {}
    assert list(payload) == ["sn", "frequency", "category", "query"]
    assert payload == {"sn": "SN-1", "frequency": 28.0, "category": "GENERAL", "query": ["VER"]}
    assert request is not template
    assert template == {"sn": "SN-1", "frequency": 28.0}


@pytest.mark.parametrize(
    "key, query",
    [
        ("VER", ["VER"]),
        (["DR", "TX"], ["DR.TX"]),
        (["DR"], ["DR"]),
        ([["BOARD_1", "TX"], ["BOARD_2", "RX"]], ["BOARD_1.TX", "BOARD_2.RX"]),
        ([["TX", "COMDR"], ["TX", "ELEDR"], ["TX", "COMSTEPDR"]],
         ["TX.COMDR", "TX.ELEDR", "TX.COMSTEPDR"]),
        ([], []),
        ([[]], [""]),
        ("", [""]),
    ],
)
def test_query_keys(server, store, key, query):
    server.reply(ok(1))
    store.query(key, "BOARD_2")
    payload, _ = server.sent()
    assert payload["query"] == query
    assert payload["category"] == "BOARD_2"


def test_defaults_key_and_category(server, store):
    server.reply(ok(1))
    store.query()
    payload, keywords = server.sent()
    assert (payload["query"], payload["category"], keywords) == ([""], "GENERAL", {})


@pytest.mark.parametrize("key", [[["BOARD_1", "TX"], "RX"], ["TX", ["BOARD_1"]], ["TX", 1],
                                 [["TX", 2]]])
def test_bad_key_lists_queue_and_send_nothing(server, store, key):
    store.query("VER", applySetting=False)
    with pytest.raises(TypeError):
        store.query(key)
    with pytest.raises(TypeError):
        store.query(key, applySetting=False)
    assert server.requests == []
    server.reply(answer_each())
    assert store.query("DR").RetData == [["VER"], ["DR"]]


def test_batch_reorders_answers_and_empties_queue(server, store):
    assert_empty_success(store.query(["BOARD_1", "TX"], "BOARD_1", False))
    assert_empty_success(store.query(key=["BOARD_2", "TX"], category="BOARD_2",
                                     applySetting=False))
    assert server.requests == []

    server.reply(answer_each(order=[2, 0, 1]))
    ret = store.query(["BOARD_3", "TX"], "BOARD_3")
    assert ret.RetCode is RetCode.OK
    assert ret.RetMsg == ""
    assert ret.RetData == [["BOARD_1.TX"], ["BOARD_2.TX"], ["BOARD_3.TX"]]
    batch, keywords = server.sent()
    assert keywords == {"queryCmd": "getMultiData"}
    assert list(batch) == ["query-0", "query-1", "query-2"]
    assert [p["category"] for p in batch.values()] == ["BOARD_1", "BOARD_2", "BOARD_3"]
    assert all(list(p) == ["sn", "frequency", "category", "query"] for p in batch.values())

    server.reply(ok("alone"))
    assert store.query("VER").RetData == "alone"
    assert server.sent()[1] == {}


@pytest.mark.parametrize("falsy", [False, 0, "", [], None])
def test_apply_setting_is_tested_for_truth(server, store, falsy):
    assert_empty_success(store.query("A", applySetting=falsy))
    assert server.requests == []
    server.reply(answer_each())
    assert store.query("B", applySetting="no").RetData == [["A"], ["B"]]


@pytest.mark.parametrize(
    "data, unwrapped",
    [
        ({"DR": ["x"]}, True),
        ({"a": 1, "b": 2}, False),
        ([1, 2], False),
        ({}, False),
        (None, False),
        (0, False),
        ("text", False),
    ],
)
def test_reply_data_unwrapping(server, store, data, unwrapped):
    server.reply(ok(data))
    ret = store.query("DR")
    if unwrapped:
        assert ret.RetData is data["DR"]
    else:
        assert ret.RetData is data


@pytest.mark.parametrize("code", [0, 0.0, False])
def test_codes_equal_to_zero_succeed(server, store, code):
    server.reply({"code": code, "data": [5]})
    assert store.query("DR").RetData == [5]


@pytest.mark.parametrize("code", [1, -1, "0", None, 0.5])
def test_failure_code_raises_feedback_error(server, store, code):
    server.reply({"code": code, "message": "no such table"})
    with pytest.raises(T.QelTableDBError) as caught:
        store.query("DR")
    ret = caught.value.ret
    assert ret.RetCode is RetCode.ERROR_DB_FEEDBACK
    assert (ret.RetMsg, ret.RetData) == ("no such table", None)
    assert str(caught.value) == "no such table"


@pytest.mark.parametrize("call", [lambda s: s.query("VER"), lambda s: s.getTableList("Freq")])
def test_text_reply_is_a_server_error(server, store, call):
    server.reply("connection refused")
    with pytest.raises(T.QelTableDBError) as caught:
        call(store)
    ret = caught.value.ret
    assert ret.RetCode is RetCode.ERROR_DB_SERVER
    assert ret.RetMsg == "DB server connection error"
    assert str(caught.value) == "DB server connection error"


@pytest.mark.parametrize("reply", [None, ["code"], 5, {"data": 1, "message": ""},
                                   {"code": 0, "message": ""}, {"code": 2, "data": 1}])
def test_malformed_reply_is_a_general_error(server, store, reply):
    server.reply(reply)
    with pytest.raises(Exception) as caught:
        store.query("VER")
    assert not isinstance(caught.value, T.QelTableDBError)


def test_client_error_passes_unchanged(server, store):
    error = ConnectionError("socket closed")
    server.reply(error)
    with pytest.raises(ConnectionError) as caught:
        store.query("VER")
    assert caught.value is error


@pytest.mark.parametrize(
    "failing_reply, error",
    [
        ({"code": 1, "message": "busy"}, T.QelTableDBError),
        ("unreachable", T.QelTableDBError),
        (ConnectionError("lost"), ConnectionError),
        (ok([["a"], ["b"], ["c"], ["d"]]), Exception),
        (ok({"query-0": 0, "bogus": 1}), Exception),
        (ok({"query-0": 0, "query-9": 1}), Exception),
        (ok({"query-0": 0, "query--1": 1}), Exception),
        (ok({"query-0": 0, 1: 1}), Exception),
        (ok({"query-0": [0], "query-1": [1], "query-2": [2], "query-3": [3]}), None),
    ],
)
def test_failed_batch_stays_queued_and_is_sent_again(server, store, failing_reply, error):
    for key in ("A", "B", "C"):
        store.query(key, applySetting=False)
    server.reply(failing_reply)
    if error is None:  # a good batch, for contrast: the queue is emptied
        assert store.query("D").RetData == [[0], [1], [2], [3]]
        server.reply(ok("E alone"))
        assert store.query("E").RetData == "E alone"
        return
    with pytest.raises(error):
        store.query("D")

    server.reply(answer_each(order=[4, 3, 2, 1, 0]))
    ret = store.query("E")
    assert ret.RetData == [["A"], ["B"], ["C"], ["D"], ["E"]]
    batch, keywords = server.sent()
    assert list(batch) == ["query-%d" % n for n in range(5)]
    assert keywords == {"queryCmd": "getMultiData"}


def test_set_freq_reaches_later_payloads_only(server, store, template):
    store.query("A", applySetting=False)
    assert_empty_success(store.setFreq(freq=39.0))
    assert template["frequency"] == 39.0
    server.reply(answer_each())
    store.query("B")
    batch, _ = server.sent()
    assert [p["frequency"] for p in batch.values()] == [28.0, 39.0]


def test_template_is_shared_with_its_creator(server, store, template):
    template["frequency"] = 26.5
    assert_empty_success(store.setLumoName(name="KIT-A"))
    assert template == {"sn": "SN-1", "frequency": 26.5, "LUMO_NAME": "KIT-A"}
    server.reply(ok(1))
    store.query("VER")
    payload, _ = server.sent()
    assert list(payload) == ["sn", "frequency", "LUMO_NAME", "category", "query"]
    assert (payload["frequency"], payload["LUMO_NAME"]) == (26.5, "KIT-A")


def test_template_entries_named_like_payload_fields_keep_their_place(server):
    store = T._QelTableDB("calibration", {"query": "old", "sn": "S", "category": "old"})
    server.reply(ok(1))
    store.query("k", "BOARD_1")
    payload, _ = server.sent()
    assert list(payload.items()) == [("query", ["k"]), ("sn", "S"), ("category", "BOARD_1")]


def test_clean_query_cache_drops_queued_queries(server, store):
    assert store.cleanQueryCache() is None  # empty queue: nothing changes
    store.query("A", applySetting=False)
    store.query("B", applySetting=False)
    assert store.cleanQueryCache() is None
    assert server.requests == []
    server.reply(ok("C alone"))
    assert store.query("C").RetData == "C alone"
    assert server.sent()[1] == {}


@pytest.mark.parametrize("name, command", [("Freq", "getFreqList"), ("Lumo", "getLumoList")])
def test_table_list(server, store, template, log, name, command):
    store.query("queued", applySetting=False)
    server.reply(ok([26.5, 28.0]))
    ret = store.getTableList(name=name)
    assert ret.RetCode is RetCode.OK
    assert ret.RetData == [26.5, 28.0]
    request, snapshot, keywords = server.requests[0]
    assert request is template and snapshot == {"sn": "SN-1", "frequency": 28.0}
    assert keywords == {"queryCmd": command}
    assert log() == []
    server.reply(answer_each())
    assert store.query("sent").RetData == [["queued"], ["sent"]]


@pytest.mark.parametrize("name", [5, None, ["Freq"]])
def test_table_list_name_must_be_text(server, store, name):
    with pytest.raises(TypeError):
        store.getTableList(name)
    assert server.requests == []


def test_only_a_sending_call_logs_its_own_payload(server, store, log):
    store.query("A", applySetting=False)
    assert log() == []
    server.reply(answer_each())
    store.query(["DR", "TX"])
    expected = {"sn": "SN-1", "frequency": 28.0, "category": "GENERAL", "query": ["DR.TX"]}
    assert log() == [("TblDB", "DEBUG", "[Query]: %s" % expected)]


def _module_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, CLIENT_MODULE, None)


def _no_client_class(monkeypatch):
    monkeypatch.setitem(sys.modules, CLIENT_MODULE, types.ModuleType(CLIENT_MODULE))


def _client_constructor_fails(monkeypatch):
    module = types.ModuleType(CLIENT_MODULE)

    def DBQueryer(table_name):
        raise OSError("no configuration")

    module.DBQueryer = DBQueryer
    monkeypatch.setitem(sys.modules, CLIENT_MODULE, module)


@pytest.mark.parametrize("break_client", [_module_missing, _no_client_class,
                                          _client_constructor_fails])
def test_store_without_client_is_unusable(monkeypatch, caplog, template, break_client):
    break_client(monkeypatch)
    caplog.set_level(logging.DEBUG)
    store = T._QelTableDB("calibration", template)
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("TblDB", "ERROR", "Dynamically import DB lib failed")]
    assert caplog.records[0].exc_info is not None
    caplog.clear()
    for call in (lambda: store.query("VER"), lambda: store.query("VER", applySetting=False),
                 lambda: store.getTableList("Freq"), lambda: store.setFreq(30.0),
                 lambda: store.setLumoName("KIT"), store.cleanQueryCache):
        with pytest.raises(AttributeError):
            call()
    assert caplog.records == []
    assert template == {"sn": "SN-1", "frequency": 28.0}


def test_stand_in_client_answers_that_no_server_is_reachable(template):
    store = T._QelTableDB("calibration", template)
    with pytest.raises(T.QelTableDBError) as caught:
        store.query("VER")
    assert caught.value.ret.RetCode is RetCode.ERROR_DB_SERVER


@pytest.mark.parametrize("args, kwargs", [((RetCode.ERROR_DB_FEEDBACK, "boom"), {}),
                                          ((), {"code": RetCode.ERROR_DB_FEEDBACK, "msg": "boom"}),
                                          ((RetCode.ERROR_DB_FEEDBACK,), {"msg": "boom"})])
def test_error_class(args, kwargs):
    error = T.QelTableDBError(*args, **kwargs)
    assert isinstance(error, Exception)
    assert T.QelTableDBError.__bases__ == (Exception,)
    assert T.QelTableDBError.__module__ == "orvocore.qeldev.QelTableManager"
    assert str(error) == "boom"
    assert error.ret.RetCode is RetCode.ERROR_DB_FEEDBACK
    assert (error.ret.RetMsg, error.ret.RetData) == ("boom", None)
    with pytest.raises(TypeError):
        T.QelTableDBError(RetCode.ERROR_DB_FEEDBACK)
