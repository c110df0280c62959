/*
 * Formats dicts and lists recursively in the host's literal style, with strings shown by repr and
 * other values by value_text. Py_ReprEnter marks each container while it is being formatted, so a
 * container that contains itself prints as {...} or [...]. For example, a = [1] followed by
 * a.append(a) gives "[1, [...]]".
 */
#include "platform/text_containers.hpp"

#include "platform/text_format.hpp"

namespace orvo {

namespace {

// Marks `value` as being printed for as long as it lives (the host's own repr guard).
class ReprGuard {
  public:
    explicit ReprGuard(py::handle value) : value_(value) {
        // Py_ReprEnter returns 0 when it marks the value, 1 when the value is already marked
        // further up, and -1 on error.
        int state = Py_ReprEnter(value.ptr());
        if (state < 0) throw py::error_already_set();
        entered_ = state == 0;
    }
    ~ReprGuard() {
        // Only the guard that set the mark removes it, so an outer guard's mark survives inner
        // repeats.
        if (entered_) Py_ReprLeave(value_.ptr());
    }
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;
    bool already_printing() const { return !entered_; }

  private:
    py::handle value_;
    bool entered_ = false;
};

py::str joined(const char* open, const py::list& parts, const char* close) {
    return py::str(open) + py::str(", ").attr("join")(parts) + py::str(close);
}

}  // namespace

py::str format_container(py::handle value) {
    // PyDict_Check and PyList_Check also accept subclasses.
    bool is_dict = PyDict_Check(value.ptr());
    if (is_dict || PyList_Check(value.ptr())) {
        ReprGuard guard(value);
        if (guard.already_printing()) return py::str(is_dict ? "{...}" : "[...]");
        py::list parts;
        if (is_dict) {
            // A new list of new (key, value) tuples: nothing points into the dict any more.
            auto items = py::reinterpret_steal<py::list>(PyDict_Items(value.ptr()));
            if (!items) throw py::error_already_set();
            for (py::handle item : items) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                parts.append(format_container(pair[0]) + py::str(": ") + format_container(pair[1]));
            }
            return joined("{", parts, "}");
        }
        // Iteration runs over a tuple snapshot, so formatting an element that changes the list
        // does not disturb the loop.
        auto elements = py::reinterpret_steal<py::tuple>(PyList_AsTuple(value.ptr()));
        if (!elements) throw py::error_already_set();
        for (py::handle element : elements) parts.append(format_container(element));
        return joined("[", parts, "]");
    }
    if (PyUnicode_Check(value.ptr())) return py::repr(value);
    return value_text(value);
}

}  // namespace orvo
