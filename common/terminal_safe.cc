// The sanitizer of text that reaches a terminal or a log: visible escapes for
// the characters that move the cursor, start an escape sequence or reorder
// what is shown.
#include "common/terminal_safe.h"

#include <array>

namespace common {

namespace {

// One character of the text: how many bytes it takes, and, when it is to be
// escaped, its code point (a stray byte stands for itself).
struct Unit {
    size_t length;
    bool escape;
    char32_t code;
};

bool isBidiControl(char32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

// Printable ASCII, and tab; a line feed unless a log line is being made.
bool isPlainByte(unsigned char byte, LineFeeds lineFeeds) {
    return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || (byte == '\n' && lineFeeds == LineFeeds::Keep);
}

// A byte that starts no valid UTF-8 sequence: to a terminal that reads
// 8-bit text, 0x80 to 0x9F are C1 controls (0x9B is CSI), so they are escaped.
Unit strayByte(unsigned char byte) {
    return {1, byte <= 0x9F, byte};
}

// The well-formed sequences of the Unicode standard (table 3-7): no overlong
// forms, no surrogates, nothing above U+10FFFF.
Unit multibyteUnit(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    char32_t code = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return strayByte(lead);
    }
    if (text.size() - at < length) return strayByte(lead);
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return strayByte(lead);
        code = (code << 6) | (next & 0x3Fu);
    }
    return {length, code <= 0x9F || isBidiControl(code), code};
}

Unit unitAt(std::string_view text, size_t at, LineFeeds lineFeeds) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) return {1, !isPlainByte(byte, lineFeeds), byte};
    return multibyteUnit(text, at);
}

void appendEscape(std::string& out, char32_t code) {
    constexpr char kHex[] = "0123456789abcdef";
    if (code <= 0xFF) {
        out.append("\\x");
        out.push_back(kHex[code >> 4]);
        out.push_back(kHex[code & 0xFu]);
        return;
    }
    out.append("\\u{");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xFu]);
    out.push_back('}');
}

}  // namespace

size_t terminalSafePrefix(std::string_view text, LineFeeds lineFeeds) {
    // Plain ASCII is by far the most of it: a table tells it without decoding.
    static const auto plain = [] {
        std::array<std::array<bool, 256>, 2> table{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            table[0][byte] = isPlainByte(static_cast<unsigned char>(byte), LineFeeds::Keep);
            table[1][byte] = isPlainByte(static_cast<unsigned char>(byte), LineFeeds::Escape);
        }
        return table;
    }();
    const auto& isPlain = plain[lineFeeds == LineFeeds::Keep ? 0 : 1];
    const size_t size = text.size();
    size_t at = 0;
    while (at < size) {
        if (isPlain[static_cast<unsigned char>(text[at])]) {
            ++at;
            continue;
        }
        const Unit unit = unitAt(text, at, lineFeeds);
        if (unit.escape) break;
        at += unit.length;
    }
    return at;
}

void appendTerminalSafe(std::string& out, std::string_view text, LineFeeds lineFeeds) {
    while (!text.empty()) {
        const size_t safe = terminalSafePrefix(text, lineFeeds);
        out.append(text.substr(0, safe));
        if (safe == text.size()) return;
        const Unit unit = unitAt(text, safe, lineFeeds);
        appendEscape(out, unit.code);
        text.remove_prefix(safe + unit.length);
    }
}

std::string terminalSafe(std::string_view text, LineFeeds lineFeeds) {
    std::string out;
    out.reserve(text.size());
    appendTerminalSafe(out, text, lineFeeds);
    return out;
}

}  // namespace common
