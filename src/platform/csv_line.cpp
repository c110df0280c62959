/*
 * Splits one CSV line at commas in a single pass, refusing any line whose split could differ from
 * the host reader's.
 */
#include "platform/csv_line.hpp"

namespace orvo {

bool split_plain_csv_line(std::string_view line, std::size_t field_limit,
                          std::vector<std::string_view>& fields) {
    fields.clear();
    // One line end is stripped, "\r\n" first, so "a,b\r\n" becomes "a,b"; any other "\r" or "\n"
    // left inside sends the line to the host.
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n')
        line.remove_suffix(2);
    else if (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // The limit is compared against the whole line, which also bounds every field.
    if (line.size() > field_limit) return false;
    if (line.empty()) return true;
    // One pass: commas split, anything the host's reader treats specially sends the line there.
    const char* data = line.data();
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = data[i];
        if (c == ',') {
            fields.emplace_back(data + start, i - start);
            start = i + 1;
        } else if (c == '"' || c == '\r' || c == '\n') {
            return false;
        }
    }
    // The text after the last comma is a field too: "a," gives "a" and "".
    fields.emplace_back(data + start, line.size() - start);
    return true;
}

}  // namespace orvo
