// Lines of a CSV file split in C++ the way the host's csv.reader (default dialect) splits
// them, for the lines where that is certain; the host's reader takes every other line.
#pragma once

#include <string_view>
#include <vector>

namespace orvo {

// Splits one line (with its line end, if any) at every ",". Returns false, leaving `fields`
// unspecified, when the host's reader must take the line: a double quote anywhere, a line
// break other than the line's own end, or a line longer than `field_limit` characters (the
// host's csv field size limit). A line without fields (an empty one) gives no fields.
bool split_plain_csv_line(std::string_view line, std::size_t field_limit,
                          std::vector<std::string_view>& fields);

}  // namespace orvo
