// Fuzz target of the local service's deb822 sources files: the reader of the
// first stanza and the switch of its "Enabled" field, which must take effect
// on any file the reader accepts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "formats/repositories.h"

using namespace localservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parseSourcesFile(text);
    for (const bool enabled : {false, true}) {
        const std::string changed = setSourcesEnabled(text, enabled);
        if (!parsed.ok()) continue;
        const auto again = parseSourcesFile(changed);
        FUZZ_REQUIRE(again.ok());
        FUZZ_REQUIRE(again.value().enabled == enabled);
        FUZZ_REQUIRE(again.value().url == parsed.value().url);
        FUZZ_REQUIRE(again.value().suite == parsed.value().suite);
    }
    return 0;
}
