#include "common/common.hpp"

namespace orvo::tables {

py::object module_attr(const char* name) { return py::module_::import(kModuleName).attr(name); }

}  // namespace orvo::tables
