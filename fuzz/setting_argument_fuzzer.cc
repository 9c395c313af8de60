// Fuzz target of parseOptionSpec and trimBlanks: the "config" specifications.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/setting_argument.h"
#include "fuzz_check.h"

namespace {

// These are the five blanks isTrimmed looks for: space, CR, tab, LF and VT.
constexpr const char* kBlanks = " \r\t\n\v";

// An empty string counts as trimmed. Only the two ends are tested, so "a b" counts as trimmed too.
bool isTrimmed(const std::string& s) {
    return s.empty() || (std::string(kBlanks).find(s.front()) == std::string::npos &&
                         std::string(kBlanks).find(s.back()) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string spec(reinterpret_cast<const char*>(data), size);

    // trimBlanks must give text with no blank at either end. It must be no longer than the input
    // and found inside it.
    const std::string trimmed = trimBlanks(spec);
    FUZZ_REQUIRE(isTrimmed(trimmed));
    FUZZ_REQUIRE(trimmed.size() <= spec.size());
    FUZZ_REQUIRE(spec.find(trimmed) != std::string::npos);

    std::string section;
    std::string key;
    // With no value pointer, no accepted spec may hold '=' anywhere. The section may hold no '.'.
    if (parseOptionSpec(spec, section, key, nullptr)) {
        FUZZ_REQUIRE(spec.find('=') == std::string::npos);
        FUZZ_REQUIRE(!section.empty() && !key.empty() && isTrimmed(section) && isTrimmed(key));
        FUZZ_REQUIRE(section.find('.') == std::string::npos);
    }

    std::string value;
    // Cleared so the second parse cannot pass on what the first one left behind.
    section.clear();
    key.clear();
    if (parseOptionSpec(spec, section, key, &value)) {
        const size_t equals = spec.find('=');
        FUZZ_REQUIRE(equals != std::string::npos);
        FUZZ_REQUIRE(!section.empty() && !key.empty() && isTrimmed(section) && isTrimmed(key) &&
                     isTrimmed(value));
        FUZZ_REQUIRE(section.find('=') == std::string::npos && key.find('=') == std::string::npos);
        // The value is the text after the first '=', trimmed: for " a.b = c " that is " c ", which
        // trims to "c".
        FUZZ_REQUIRE(value == trimBlanks(spec.substr(equals + 1)));
    }
    return 0;
}
