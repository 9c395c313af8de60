// Fuzz target of the local service's state parsers: the machine state file,
// one activation certificate (the archive entry and the signed text) and the journal of a change in flight. None may
// crash; what each accepts must serialise to a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/activation_certificate.h"
#include "fuzz_check.h"
#include "storage/state_root.h"
#include "formats/store.h"

using namespace localservice;

namespace {

void machineState(const std::string& text) {
    const auto parsed = parseMachineState(text);
    if (!parsed.ok()) return;
    const std::string once = serializeMachineState(parsed.value());
    const auto again = parseMachineState(once);
    FUZZ_REQUIRE(again.ok());
    FUZZ_REQUIRE(serializeMachineState(again.value()) == once);
}

void certificate(const std::string& text) {
    const auto parsed = parseActivationCertificate(text);
    if (!parsed.ok()) return;
    const std::string once = serializeActivationCertificate(parsed.value());
    const auto again = parseActivationCertificate(once);
    FUZZ_REQUIRE(again.ok());
    FUZZ_REQUIRE(serializeActivationCertificate(again.value()) == once);
}

// The signed text has one reading: what the parser accepts is exactly what
// the builder writes, so no two texts carry the same values.
void signedCertificate(const std::string& text) {
    const auto parsed = common::parseActivationCertificate(text);
    if (!parsed.ok()) return;
    FUZZ_REQUIRE(common::buildActivationCertificate(parsed.value()) == text);
}

void journal(const std::string& text) {
    const auto parsed = parseJournal(text);
    if (!parsed.ok()) return;
    const std::string once = serializeJournal(parsed.value());
    const auto again = parseJournal(once);
    FUZZ_REQUIRE(again.ok());
    FUZZ_REQUIRE(again.value().size() == parsed.value().size());
    FUZZ_REQUIRE(serializeJournal(again.value()) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    machineState(text);
    certificate(text);
    signedCertificate(text);
    journal(text);
    return 0;
}
