// Loads libsodium with dlopen on the first signature made or checked.
#include "common/sodium_library.h"

#include "common/dynamic_library.h"
#include "common/translate.h"

namespace common {
namespace {

const char* const kSoname = "libsodium.so.23";

// Keeps the library open for the life of the process: the pointers point
// into it.
struct Loaded {
    DynamicLibrary library{kSoname};
    SodiumLibrary functions;
};

Loaded load() {
    Loaded loaded;
    SodiumLibrary& f = loaded.functions;
    bool found = loaded.library.error().empty();
#define KELMO_SODIUM_LOOKUP(name) found = found && loaded.library.find(#name, f.name);
    KELMO_SODIUM_FUNCTIONS(KELMO_SODIUM_LOOKUP)
#undef KELMO_SODIUM_LOOKUP
    if (!found) {
        f = SodiumLibrary{};
        f.error = loaded.library.error();
        return loaded;
    }
    // Picks the fastest implementations and seeds the random generator that
    // key generation uses; 1 means another part of the process already did.
    if (f.sodium_init() < 0) {
        f = SodiumLibrary{};
        f.error = tr("{} cannot be initialised", kSoname);
    }
    return loaded;
}

}  // namespace

const SodiumLibrary& sodiumLibrary() {
    static const Loaded loaded = load();
    return loaded.functions;
}

}  // namespace common
