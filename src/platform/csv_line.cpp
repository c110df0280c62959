#include "platform/csv_line.hpp"

namespace orvo {

bool split_plain_csv_line(std::string_view line, std::size_t field_limit,
                          std::vector<std::string_view>& fields) {
    fields.clear();
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
        line.remove_suffix(2);
    else if (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.size() > field_limit) return false;
    if (line.find_first_of("\"\r\n") != std::string_view::npos) return false;
    if (line.empty()) return true;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return true;
        }
        fields.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

}  // namespace orvo
