// Plain printable ASCII is copied as it is; anything else (control
// characters, quotes, bytes above 0x7F) goes through nlohmann's own string
// serializer, so that hostile names keep exactly the bytes they had.
#include "json_writer.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace server {

namespace {

bool plainAscii(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    if (plainAscii(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonWriter::separate() {
    if (needComma_) out_ += ',';
}

void JsonWriter::open(char bracket) {
    separate();
    out_ += bracket;
    needComma_ = false;
}

void JsonWriter::close(char bracket) {
    out_ += bracket;
    needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
    separate();
    appendJsonString(out_, name);
    out_ += ':';
    needComma_ = false;
}

void JsonWriter::value(std::string_view text) {
    separate();
    appendJsonString(out_, text);
    needComma_ = true;
}

void JsonWriter::value(int64_t number) {
    separate();
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out_.append(digits, end);
    needComma_ = true;
}

void JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
    needComma_ = true;
}

}  // namespace server
