// Device answers: comma-separated text fields.
#include "converter.hpp"
#include "platform/host.hpp"

namespace orvo::converter {

py::list answer_fields(py::handle answer) {
    if (!PyUnicode_Check(answer.ptr()))
        throw py::type_error("device answer must be a text, not " + type_name(answer));
    // The text type's own split: a text subclass cannot hand back something else.
    auto fields =
        py::reinterpret_steal<py::list>(PyUnicode_Split(answer.ptr(), py::str(",").ptr(), -1));
    if (!fields) throw py::error_already_set();
    return fields;
}

}  // namespace orvo::converter
