/*
 * Fetches attributes of the table module through the host, by the fixed name kModuleName.
 */
#include "common/common.hpp"
#include "platform/host.hpp"

namespace orvo::tables {

py::object module_attr(const char* name) { return host_attr(kModuleName, name); }

}  // namespace orvo::tables
