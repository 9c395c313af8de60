// Writes a JSON answer straight into a string, in the bytes the protocol's
// documents have (nlohmann's compact form: no spaces, members in the order
// the caller gives, which callers keep sorted), without building a tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// Appends `text` as a JSON string: quoted, escaped as nlohmann escapes, and
// bytes that are not UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
   public:
    explicit JsonWriter(std::string& out) : out_(out) {}
    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // A member's name; its value follows.
    void key(std::string_view name);
    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(int64_t number);
    // A value already written as JSON text.
    void raw(std::string_view json);
    // A member: its name, then its value.
    template <typename Value>
    void member(std::string_view name, const Value& v) {
        key(name);
        value(v);
    }

   private:
    void separate();
    void open(char bracket);
    void close(char bracket);
    std::string& out_;
    bool needComma_ = false;
};

}  // namespace server
