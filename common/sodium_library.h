// libsodium loaded on first use: the machine needs it only to check or sign
// an activation certificate, so the other commands do not map it at start-up.
#pragma once

#include <sodium.h>

#include <string>

namespace common {

// Every libsodium function that signing.cc calls; each pointer has the type of
// the declaration in the headers, so a signature cannot drift.
#define KELMO_SODIUM_FUNCTIONS(X)   \
    X(sodium_init)                  \
    X(crypto_sign_keypair)          \
    X(crypto_sign_ed25519_sk_to_pk) \
    X(crypto_sign_detached)         \
    X(crypto_sign_verify_detached)  \
    X(crypto_hash_sha256)           \
    X(sodium_bin2base64)            \
    X(sodium_base642bin)            \
    X(sodium_bin2hex)

struct SodiumLibrary {
#define KELMO_SODIUM_POINTER(name) decltype(&::name) name = nullptr;
    KELMO_SODIUM_FUNCTIONS(KELMO_SODIUM_POINTER)
#undef KELMO_SODIUM_POINTER
    // Empty once every function is found and the library is initialised;
    // else why it cannot be used.
    std::string error;
};

// The library, loaded and initialised once per process (thread-safe); check
// `error` first.
const SodiumLibrary& sodiumLibrary();

}  // namespace common
