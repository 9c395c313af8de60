// Text and JSON output of the administration commands.
#include "admin_output.h"

#include <algorithm>
#include <cctype>
#include <ostream>

namespace server {

namespace {

// Grows each column's width to its widest cell. Cells beyond the header's column count are
// ignored.
void widen(std::vector<std::size_t>& widths, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i)
        widths[i] = std::max(widths[i], cells[i].size());
}

// A cell wider than its column (a row that arrived between the two reads of
// a streamed list) still gets two spaces after it.
void printLine(std::ostream& out, const std::vector<std::size_t>& widths,
               const std::vector<std::string>& cells) {
    // Each cell except the last is padded to its column width plus two spaces; for example, width
    // 5 and cell "ab" give 5 spaces. The last cell gets no padding.
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        text += cells[i];
        if (i + 1 < cells.size())
            text += std::string(
                i < widths.size() && widths[i] > cells[i].size() ? widths[i] - cells[i].size() + 2 : 2, ' ');
    }
    out << text << "\n";
}

std::vector<std::string> headerOf(const std::vector<std::string>& fields) {
    std::vector<std::string> header;
    // field is taken by value so it can be changed in place; for example, "last_seen" becomes
    // "LAST SEEN".
    for (std::string field : fields) {
        std::transform(field.begin(), field.end(), field.begin(),
                       [](unsigned char c) { return c == '_' ? ' ' : static_cast<char>(std::toupper(c)); });
        header.push_back(field);
    }
    return header;
}

std::vector<std::string> rowOf(const nlohmann::json& item, const std::vector<std::string>& fields) {
    std::vector<std::string> row;
    // A field missing from an item reads as null and prints as "-".
    for (const std::string& field : fields) row.push_back(cell(item.value(field, nlohmann::json())));
    return row;
}

// `text` with `indent` before each of its lines.
std::string indented(const std::string& text, const std::string& indent) {
    // indent goes at the start and after every newline. item.dump(2) has no trailing newline, so
    // no indent is left dangling.
    std::string result = indent;
    for (char c : text) {
        result += c;
        if (c == '\n') result += indent;
    }
    return result;
}

}  // namespace

void printTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows) {
    // Widths start from the header, so no column is narrower than its title.
    std::vector<std::size_t> widths(header.size(), 0);
    widen(widths, header);
    for (const auto& row : rows) widen(widths, row);
    printLine(out, widths, header);
    for (const auto& row : rows) printLine(out, widths, row);
}

std::string cell(const nlohmann::json& value) {
    if (value.is_null()) return "-";
    if (value.is_string()) return value.get<std::string>();
    // Numbers, booleans, arrays and objects appear as compact JSON text; for example, 42 prints as
    // "42" and ["a"] prints as ["a"].
    return value.dump();
}

void printList(std::ostream& out, Format format, const std::string& name,
               const std::vector<std::string>& fields, const nlohmann::json& items) {
    if (format == Format::Json) {
        out << nlohmann::json{{name, items}}.dump(2) << "\n";
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& item : items) rows.push_back(rowOf(item, fields));
    printTable(out, headerOf(fields), rows);
}

void printListStreamed(std::ostream& out, Format format, const std::string& name,
                       const std::vector<std::string>& fields, const ListSource& source) {
    if (format == Format::Json) {
        bool first = true;
        // The name is dumped as JSON so that it is quoted and escaped like any other key.
        out << "{\n  " << nlohmann::json(name).dump() << ": [";
        source([&](const nlohmann::json& item) {
            out << (first ? "\n" : ",\n") << indented(item.dump(2), "    ");
            first = false;
        });
        // With no items the array closes as [], matching what dump(2) gives for an empty list.
        out << (first ? "]\n}\n" : "\n  ]\n}\n");
        return;
    }
    const std::vector<std::string> header = headerOf(fields);
    std::vector<std::size_t> widths(header.size(), 0);
    widen(widths, header);
    // The first pass only measures widths. The second pass prints each row as the source yields
    // it.
    source([&](const nlohmann::json& item) { widen(widths, rowOf(item, fields)); });
    printLine(out, widths, header);
    source([&](const nlohmann::json& item) { printLine(out, widths, rowOf(item, fields)); });
}

}  // namespace server
