// Device answers: comma-separated text fields.
#include <string>

#include "converter.hpp"

namespace orvo::converter {

py::list answer_fields(py::handle answer) {
    if (!PyUnicode_Check(answer.ptr())) {
        std::string kind = py::str(py::type::of(answer).attr("__name__")).cast<std::string>();
        throw py::type_error("device answer must be a text, not " + kind);
    }
    return answer.attr("split")(",");
}

}  // namespace orvo::converter
