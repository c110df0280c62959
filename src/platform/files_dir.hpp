// The host package's files directory, where every table file lives.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvo {
namespace py = pybind11;

// QelUtils._Utils._get_files_dir() as the host's os.fspath gives it (a text, or bytes);
// looked up at every call. Keep it as it is to build paths: it names the directory exactly.
py::object files_dir_path();

// The same as host text (os.fsdecode of bytes): undecodable bytes of the name are kept as
// surrogates, so that paths joined to it name the files on disk.
py::str files_dir_text();

// The same as file-system bytes (os.fsencode): undecodable bytes of the name stay as they are.
std::string files_dir();

// True when `part`, put into a file name, keeps that name inside its directory: no path
// separator or NUL, and not "." or "..". Serial numbers pass through it before use.
bool is_safe_name_part(const std::string& part);
// The same for a host text (any surrogate included); anything else is not safe.
bool is_safe_name_part(py::handle part);

}  // namespace orvo
