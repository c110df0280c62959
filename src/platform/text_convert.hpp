// Host text <-> UTF-8 bytes that never fails: a lone surrogate survives the trip, as the host's
// own file-name functions (os.fsencode / os.fsdecode) keep undecodable bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo {
namespace py = pybind11;

// The bytes of a host text: UTF-8 with "surrogateescape" (U+DC80..U+DCFF back to the byte it
// stands for); a surrogate that escapes no byte is written as its three UTF-8-style bytes.
// Anything that is not a text is taken by its host text form, str().
std::string utf8_bytes(py::handle text);

// Host text of UTF-8 bytes, each undecodable byte as its "surrogateescape" surrogate.
py::str host_text(const std::string& bytes);

}  // namespace orvo
