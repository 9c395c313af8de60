// Loads libssl with dlopen on the first https request.
#include "remote/tls_library.h"

#include "common/dynamic_library.h"
#include "messages/translate.h"

namespace localservice {
namespace {

const char* const kSoname = "libssl.so.3";

common::LoadedLibrary<TlsLibrary> load() {
    auto loaded =
        common::loadLibrary<TlsLibrary>(kSoname, [](common::DynamicLibrary& library, TlsLibrary& table) {
            return KELMO_TLS_FUNCTIONS(KELMO_FIND_FUNCTION) true;
        });
    TlsLibrary& f = loaded.functions;
    if (!f.error.empty()) return loaded;
    // Once, before any context exists; the static initialisation of the
    // caller makes it happen on one thread. The system's OpenSSL
    // configuration applies, so that an administrator's crypto policy
    // (protocols, ciphers, security level) holds for this client too.
    if (f.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
        std::string error = tr("{} cannot be initialised", kSoname);
        f = TlsLibrary{};
        f.error = error;
    }
    return loaded;
}

}  // namespace

const TlsLibrary& tlsLibrary() {
    static const auto loaded = load();
    return loaded.functions;
}

}  // namespace localservice
