/*
 * Binds the remote table store client and its QelTableDBError exception class to the module. The
 * constructor imports the DBQueryer client by name; if that fails it logs the error and keeps no
 * client, and every later operation then raises AttributeError. query copies the template, adds
 * the category and query keys, and then either queues the payload or sends it. It sends alone when
 * nothing is queued, or with the whole queue as one getMultiData request. returnDB turns every
 * reply into a result record or raises QelTableDBError. setLumoName and setFreq edit the template
 * that later payloads copy.
 */
#include "common/table_db.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/common.hpp"
#include "platform/arguments.hpp"
#include "platform/host.hpp"
#include "platform/int_range.hpp"
#include "platform/numbers.hpp"
#include "platform/result.hpp"

namespace orvo::tables {

namespace {

constexpr const char* kBatchPrefix = "query-";

// batch_key(2) gives "query-2". The number is the queue length when the payload is added, so
// queued keys run query-0, query-1 and so on.
py::str batch_key(std::size_t n) { return py::str(kBatchPrefix + std::to_string(n)); }

// The exception's __init__, defined below, stores make_ret(code, msg) on its ret attribute, so a
// catcher can read the result record.
[[noreturn]] void raise_db_error(const char* code, py::object msg) {
    raise_exception(module_attr("QelTableDBError")(ret_code(code), py::arg("msg") = msg));
}

// One query key per inner list, or the dotted join of a flat list, or the key itself.
py::list query_keys(py::handle key) {
    py::list keys;
    // Examples: "a" gives ["a"]; ["a","b"] gives ["a.b"]; [["a","b"],["c"]] gives ["a.b","c"]; an
    // empty list gives [].
    if (!PyList_Check(key.ptr())) {
        keys.append(key);
        return keys;
    }
    py::str dot(".");
    // A snapshot: joining may call back into the host, which may change the caller's list.
    py::tuple elements = py::reinterpret_steal<py::tuple>(PySequence_Tuple(key.ptr()));
    if (!elements) throw py::error_already_set();
    for (py::handle element : elements) {
        if (!PyList_Check(element.ptr())) {
            keys.append(dot.attr("join")(elements));
            return keys;
        }
        keys.append(dot.attr("join")(element));
    }
    return keys;
}

[[noreturn]] void raise_out_of_range(py::handle key) {
    py::str msg = py::str("batched reply key out of range: ") + py::str(key);
    PyErr_SetObject(PyExc_IndexError, msg.ptr());
    throw py::error_already_set();
}

// Answer n of a batched reply goes to position n, whatever order the reply lists them in.
py::list reorder_answers(py::handle answers) {
    if (!PyDict_Check(answers.ptr())) throw py::type_error("batched reply data is not a dict");
    // New (key, answer) pairs: reading a key may call back into the host and change the reply.
    auto items = py::reinterpret_steal<py::list>(PyDict_Items(answers.ptr()));
    if (!items) throw py::error_already_set();
    py::list ordered;
    // Pre-filled with zeros so that answers can be written to their positions in any order; a
    // position no key names stays 0.
    for (std::size_t i = 0; i < items.size(); ++i) ordered.append(py::int_(0));
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object key = pair[0];
        // "query-3" becomes "3" and then 3. Keys with other text fail here in the host conversion.
        py::object number = host_int(key.attr("replace")(kBatchPrefix, ""));
        std::optional<long long> n = fitting_long_long(number);
        // A number too big for long long, a negative one, or one not below the answer count is
        // refused. With three answers, "query-3" raises IndexError.
        if (!n || *n < 0 || *n >= static_cast<long long>(ordered.size())) raise_out_of_range(key);
        ordered[static_cast<std::size_t>(*n)] = pair[1];
    }
    return ordered;
}

}  // namespace

TableDB::TableDB(py::object table_name, py::dict temp) : logger_("TblDB") {
    try {
        // The package anchor is the module's own name without ".device", which it does not
        // hold; the client's absolute name is found without it.
        py::object module =
            host_attr("importlib", "import_module")("orvocore.db.QelDBQueryer", kModuleName);
        py::object db = py::getattr(module, "DBQueryer")(table_name);
        client_ = Client{db, std::move(temp), py::dict()};
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are caught; client_ then stays empty, and client() raises on
        // every later call.
        if (!e.matches(PyExc_Exception)) throw;
        logger_.exception("Dynamically import DB lib failed");
    }
}

TableDB::Client& TableDB::client(const char* attr) {
    // The AttributeError names the private attribute that each operation would have read, as the
    // host reports it.
    if (!client_) raise_no_attribute("_QelTableDB", attr);
    return *client_;
}

py::object TableDB::query(py::object key, py::object category, py::object apply_setting) {
    Client& c = client("_QelTableDB__template");
    // A copy made by the host: nothing here points into the creator's dictionary.
    auto payload = py::reinterpret_steal<py::dict>(PyDict_Copy(c.template_.ptr()));
    if (!payload) throw py::error_already_set();
    payload["category"] = category;
    payload["query"] = query_keys(key);

    // The queue length before this payload becomes its query number.
    std::size_t count = c.unsent.size();
    // With applySetting false nothing is sent; the payload waits in the queue and a plain ok
    // record is returned.
    if (!truthy(apply_setting)) {
        c.unsent[batch_key(count)] = payload;
        return make_ret();
    }
    logger_.debug("[Query]: %s", payload);
    // An empty queue means a single request, whose reply goes straight through returnDB.
    if (count == 0) return returnDB(c.db.attr("queryDB")(payload));

    // Otherwise this payload goes last in the queue, and the whole queue is sent at once. For
    // example, two queued payloads plus this one send query-0 to query-2 and return three answers
    // in that order.
    c.unsent[batch_key(count)] = payload;
    py::object reply = c.db.attr("queryDB")(c.unsent, py::arg("queryCmd") = "getMultiData");
    py::list answers = reorder_answers(returnDB(reply).attr("RetData"));
    // The queue is cleared only after the reply has been accepted and reordered. If either step
    // raises, the queue, this payload included, is kept for a later apply.
    c.unsent.clear();
    return make_ret_data(answers);
}

py::object TableDB::getTableList(py::object name) {
    Client& c = client("_QelTableDB__db");
    // name "Table" builds the command "getTableList". This request sends the template itself, not
    // a copy.
    py::object command = py::str("get") + name + py::str("List");
    return returnDB(c.db.attr("queryDB")(c.template_, py::arg("queryCmd") = command));
}

py::object TableDB::setLumoName(py::object name) {
    client("_QelTableDB__template").template_["LUMO_NAME"] = name;
    return make_ret();
}

py::object TableDB::setFreq(py::object freq) {
    client("_QelTableDB__template").template_["frequency"] = freq;
    return make_ret();
}

// Drops every queued payload without sending it.
void TableDB::cleanQueryCache() { client("_QelTableDB__query_unsend").unsent.clear(); }

py::object TableDB::returnDB(py::object db_info) const {
    // A str reply is treated as a failed server connection.
    if (py::isinstance<py::str>(db_info))
        raise_db_error("ERROR_DB_SERVER", py::str("DB server connection error"));
    py::object code = db_info["code"];
    // Any code other than 0 raises ERROR_DB_FEEDBACK carrying the server's message.
    if (!code.equal(py::int_(0))) raise_db_error("ERROR_DB_FEEDBACK", db_info["message"]);
    py::object data = db_info["data"];
    // Data that is a dict with one entry is unwrapped: {"x": 5} gives RetData 5. All other data is
    // returned unchanged.
    if (PyDict_Check(data.ptr()) && py::len(data) == 1) {
        auto only = py::reinterpret_borrow<py::dict>(data);
        for (auto item : only)
            return make_ret_data(py::reinterpret_borrow<py::object>(item.second));
    }
    return make_ret_data(data);
}

void define_table_db(py::module_& m) {
    // QelTableDBError is built at run time by calling type(Exception) with a name, the base tuple
    // and a class body. Its __init__ passes msg to Exception.__init__, and __module__ makes the
    // class report itself as part of the table module.
    py::object exception_base = py::reinterpret_borrow<py::object>(PyExc_Exception);
    py::cpp_function init(
        [exception_base](py::object self, py::object code, py::object msg) {
            exception_base.attr("__init__")(self, msg);
            self.attr("ret") = make_ret(code, msg);
        },
        py::name("_init"), py::arg("self"), py::arg("code"), py::arg("msg"));
    py::dict body;
    body["__init__"] = as_method(init);
    body["__module__"] = kModuleName;
    body["__doc__"] = py::none();
    m.attr("QelTableDBError") =
        py::type::of(exception_base)("QelTableDBError", py::make_tuple(exception_base), body);

    py::class_<TableDB>(m, "_QelTableDB",
                        "Responsible to dynamic loading DBQueryer then package query info to "
                        "payload")
        .def(py::init([](py::object table_name, py::object temp) {
                 // Refused before anything else, the store's logger included.
                 require_dict(temp, "temp");
                 return std::make_unique<TableDB>(std::move(table_name),
                                                  py::reinterpret_borrow<py::dict>(temp));
             }),
             py::arg("table_name"), py::arg("temp"))
        .def("_QelTableDB__returnDB", &TableDB::returnDB, py::arg("db_info"))
        .def("getTableList", &TableDB::getTableList, py::arg("name"))
        .def("setLumoName", &TableDB::setLumoName, py::arg("name"))
        .def("setFreq", &TableDB::setFreq, py::arg("freq"))
        .def("cleanQueryCache", &TableDB::cleanQueryCache)
        .def("query", &TableDB::query, py::arg("key") = "", py::arg("category") = "GENERAL",
             py::arg("applySetting") = true);
}

}  // namespace orvo::tables
