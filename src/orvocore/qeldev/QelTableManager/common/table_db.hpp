// Remote table store: request payloads built from a template, sent alone or queued and sent
// as one batched request; replies turned into result records or QelTableDBError.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

#include "platform/logger.hpp"

namespace orvo::tables {
namespace py = pybind11;

class TableDB {
public:
    TableDB(py::object table_name, py::object temp);

    py::object query(py::object key, py::object category, py::object apply_setting);
    py::object getTableList(py::object name);
    py::object setLumoName(py::object name);
    py::object setFreq(py::object freq);
    void cleanQueryCache();
    py::object returnDB(py::object db_info) const;

private:
    struct Client {
        py::object db;        // the query client
        py::dict template_;   // the creator's own dictionary
        py::dict unsent;      // "query-N" -> payload, in queue order
    };
    // The client, or the host's AttributeError when it failed to load.
    Client& client();

    Logger logger_;
    std::optional<Client> client_;
};

}  // namespace orvo::tables
