// Loads libsodium with dlopen on the first signature made or checked.
#include "common/sodium_library.h"

#include "common/dynamic_library.h"
#include "common/translate.h"

namespace common {
namespace {

const char* const kSoname = "libsodium.so.23";

LoadedLibrary<SodiumLibrary> load() {
    auto loaded = loadLibrary<SodiumLibrary>(kSoname, [](DynamicLibrary& library, SodiumLibrary& table) {
        return KELMO_SODIUM_FUNCTIONS(KELMO_FIND_FUNCTION) true;
    });
    SodiumLibrary& f = loaded.functions;
    // Picks the fastest implementations and seeds the random generator that
    // key generation uses; 1 means another part of the process already did.
    if (f.error.empty() && f.sodium_init() < 0) {
        f = SodiumLibrary{};
        f.error = tr("{} cannot be initialised", kSoname);
    }
    return loaded;
}

}  // namespace

const SodiumLibrary& sodiumLibrary() {
    static const auto loaded = load();
    return loaded.functions;
}

}  // namespace common
