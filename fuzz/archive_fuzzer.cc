// Fuzz target of the local service's archive import: any bytes given as an
// activation archive (gzip-compressed or plain tar). Nothing may crash or get
// past the limits, and each accepted activation reads back from its own
// serialised form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/activation_archive.h"
#include "fuzz_check.h"
#include "formats/store.h"

using namespace localservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ArchiveLimits limits;
    limits.maxEntries = 20;
    limits.maxBytes = 1 << 20;
    const auto read = readActivationArchiveFromMemory(bytes, limits);
    if (!read.ok()) {
        FUZZ_REQUIRE(!read.error().empty());
        return 0;
    }
    FUZZ_REQUIRE(read.value().size() < limits.maxEntries);
    for (const Activation& activation : read.value()) {
        const auto again = parseActivationCertificate(serializeActivationCertificate(activation));
        FUZZ_REQUIRE(again.ok());
        FUZZ_REQUIRE(again.value().serial == activation.serial);
    }
    return 0;
}
