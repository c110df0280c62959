// Host text <-> UTF-8 bytes for texts built in C++, never failing and losing nothing: every
// surrogate of a host text (a lone one too, such as the host makes of an undecodable byte)
// comes back unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo {
namespace py = pybind11;

// The bytes of a host text: UTF-8, each surrogate as its own three UTF-8-style bytes
// ("surrogatepass"). Anything that is not a text is taken by its host text form, str().
std::string utf8_bytes(py::handle text);

// The UTF-8 bytes of the host text `text`, strictly: a lone surrogate raises the host's
// UnicodeEncodeError (what a file of text must hold).
std::string strict_utf8(py::handle text);

// Host text of bytes made by utf8_bytes (and ASCII): "surrogatepass" back. Bytes that are not
// UTF-8 even so (a file-system name, say) decode with "surrogateescape", as the host decodes
// file names: each such byte becomes the surrogate that stands for it.
py::str host_text(const std::string& bytes);

}  // namespace orvo
