// The administration commands' two outputs: aligned columns under a header
// line for people, one JSON document for scripts.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace server {

enum class Format { Text, Json };

// Rows of text under the header, each column as wide as its widest cell.
void printTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows);

// Each object of `items` as a row of the `fields` columns, or the document
// {"<name>": items} as JSON; the columns are named by upper-cased fields.
void printList(std::ostream& out, Format format, const std::string& name,
               const std::vector<std::string>& fields, const nlohmann::json& items);

// The items of a list that may not fit in memory, handed one at a time to
// `visit`; a source may be read more than once.
using ListSource = std::function<void(const std::function<void(const nlohmann::json&)>& visit)>;

// printList's bytes without holding the list: JSON is written item by item;
// text reads the source twice, once for the columns' widths.
void printListStreamed(std::ostream& out, Format format, const std::string& name,
                       const std::vector<std::string>& fields, const ListSource& source);

// A JSON value as a table cell: text as it is, null as "-".
std::string cell(const nlohmann::json& value);

}  // namespace server
