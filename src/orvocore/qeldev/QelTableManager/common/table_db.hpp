// Remote table store: request payloads built from a template, sent alone or queued and sent
// as one batched request; replies turned into result records or QelTableDBError.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "platform/logger.hpp"

namespace orvo::tables {
namespace py = pybind11;

class TableDB {
  public:
    // `temp` is checked to be a dict before the store is made.
    TableDB(py::object table_name, py::dict temp);

    py::object query(py::object key, py::object category, py::object apply_setting);
    py::object getTableList(py::object name);
    py::object setLumoName(py::object name);
    py::object setFreq(py::object freq);
    void cleanQueryCache();
    py::object returnDB(py::object db_info) const;

  private:
    struct Client {
        py::object db;       // the query client
        py::dict template_;  // the creator's own dictionary
        py::dict unsent;     // "query-N" -> payload, in queue order
    };
    // The client, or the host's AttributeError naming `attr` when it failed to load.
    Client& client(const char* attr);

    Logger logger_;
    std::optional<Client> client_;
};

}  // namespace orvo::tables
