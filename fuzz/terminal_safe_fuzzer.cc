// Fuzz target of the terminal sanitizer: whatever the bytes, what comes out
// holds nothing that steers a terminal (checked by a decoder of its own), is
// left as it is by a second pass, and starts with the part that needed no
// escaping, unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "common/terminal_safe.h"

namespace {

bool isBidiControl(uint32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at text[at] and its code
// point; 0 when there is none.
size_t decode(std::string_view text, size_t at, uint32_t& code) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[at + k]); };
    const size_t left = text.size() - at;
    const uint8_t lead = byte(0);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4 || left < length) return 0;
    code = lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(k) & 0x3Fu);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool steersNothing(std::string_view text, common::LineFeeds lineFeeds) {
    for (size_t at = 0; at < text.size();) {
        uint32_t code = 0;
        const size_t length = decode(text, at, code);
        if (length == 0) {
            // A byte of no sequence: 0x80 to 0x9F are C1 controls to an 8-bit terminal.
            if (static_cast<uint8_t>(text[at]) <= 0x9F) return false;
            ++at;
            continue;
        }
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
        const bool allowed = code == '\t' || (code == '\n' && lineFeeds == common::LineFeeds::Keep);
        if ((control && !allowed) || isBidiControl(code)) return false;
        at += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const common::LineFeeds lineFeeds : {common::LineFeeds::Keep, common::LineFeeds::Escape}) {
        const std::string safe = common::terminalSafe(text, lineFeeds);
        FUZZ_REQUIRE(steersNothing(safe, lineFeeds));
        FUZZ_REQUIRE(common::terminalSafe(safe, lineFeeds) == safe);
        const size_t prefix = common::terminalSafePrefix(text, lineFeeds);
        FUZZ_REQUIRE(prefix <= text.size());
        FUZZ_REQUIRE(std::string_view(safe).substr(0, prefix) == text.substr(0, prefix));
        FUZZ_REQUIRE((prefix == text.size()) == (safe == text));
        // Every escape is plain ASCII, so the output never shrinks.
        FUZZ_REQUIRE(safe.size() >= text.size());
    }
    return 0;
}
