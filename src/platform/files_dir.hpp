// The host package's files directory, where every table file lives.
#pragma once

#include <string>

namespace orvo {

// QelUtils._Utils._get_files_dir() as a filesystem path; looked up at every call.
std::string files_dir();

// True when `part`, put into a file name, keeps that name inside its directory: no path
// separator or NUL, and not "." or "..". Serial numbers pass through it before use.
bool is_safe_name_part(const std::string& part);

}  // namespace orvo
