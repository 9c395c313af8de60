// Text and JSON output of the administration commands.
#include "admin_output.h"

#include <algorithm>
#include <cctype>
#include <ostream>

namespace server {

void printTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const std::string& title : header) widths.push_back(title.size());
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            text += cells[i];
            if (i + 1 < cells.size()) text += std::string(widths[i] - cells[i].size() + 2, ' ');
        }
        out << text << "\n";
    };
    line(header);
    for (const auto& row : rows) line(row);
}

std::string cell(const nlohmann::json& value) {
    if (value.is_null()) return "-";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

void printList(std::ostream& out, Format format, const std::string& name,
               const std::vector<std::string>& fields, const nlohmann::json& items) {
    if (format == Format::Json) {
        out << nlohmann::json{{name, items}}.dump(2) << "\n";
        return;
    }
    std::vector<std::string> header;
    for (std::string field : fields) {
        std::transform(field.begin(), field.end(), field.begin(),
                       [](unsigned char c) { return c == '_' ? ' ' : static_cast<char>(std::toupper(c)); });
        header.push_back(field);
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& item : items) {
        std::vector<std::string> row;
        for (const std::string& field : fields) row.push_back(cell(item.value(field, nlohmann::json())));
        rows.push_back(std::move(row));
    }
    printTable(out, header, rows);
}

}  // namespace server
