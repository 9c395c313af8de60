// Fuzz target of the local service's settings file: the lenient INI reader,
// the validation, and the line-by-line change. A value that passes the check
// and is written with applyIniChanges into a file without syntax errors (the
// service changes no other) must be the value in force afterwards.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.h"
#include "formats/settings.h"

using namespace localservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const auto& known = knownSettings();
    const SettingSpec& spec = known[input.ConsumeIntegralInRange<size_t>(0, known.size() - 1)];
    const std::string value = input.ConsumeRandomLengthString(64);
    const std::string text = input.ConsumeRemainingBytesAsString();

    const IniDocument document = parseIni(text);
    validateSettings(document);
    effectiveSettings(document);
    for (const IniEntry& entry : document.entries) FUZZ_REQUIRE(entry.line >= 1);

    if (!document.syntaxErrors.empty() || !checkSettingValue(spec, value).empty()) return 0;
    const SettingAddress address{spec.section, spec.key};
    const std::string changed = applyIniChanges(text, {{address, value}});
    const auto inForce = effectiveSettings(parseIni(changed));
    const auto found = inForce.find(address);
    FUZZ_REQUIRE(found != inForce.end());
    FUZZ_REQUIRE(found->second == value);
    return 0;
}
