// Fuzz target of the local service's catalogue parser: no crash on any text,
// and what it accepts serialises to a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/catalogue.h"
#include "fuzz_check.h"

using namespace localservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parseCatalogue(text);
    if (!parsed.ok()) {
        FUZZ_REQUIRE(!parsed.error().empty());
        return 0;
    }
    const std::string once = serializeCatalogue(parsed.value());
    const auto again = parseCatalogue(once);
    FUZZ_REQUIRE(again.ok());
    FUZZ_REQUIRE(serializeCatalogue(again.value()) == once);
    for (const Pool& pool : parsed.value().pools) FUZZ_REQUIRE(findPool(parsed.value(), pool.id) != nullptr);
    return 0;
}
