// Device answers: comma-separated text fields.
#include <string>

#include "converter.hpp"
#include "platform/host.hpp"

namespace orvo::converter {

py::list answer_fields(py::handle answer) {
    if (!PyUnicode_Check(answer.ptr()))
        throw py::type_error("device answer must be a text, not " + type_name(answer));
    return answer.attr("split")(",");
}

}  // namespace orvo::converter
