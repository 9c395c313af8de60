// OpenSSL's libssl loaded on the first https request, so that commands that
// never reach a server over TLS do not map and relocate it and libcrypto.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

namespace localservice {

// Every OpenSSL function that tls_connection.cc calls (the libcrypto ones
// are found through libssl, which depends on it); each pointer has the type
// of the declaration in the headers, so a signature cannot drift.
#define KELMO_TLS_FUNCTIONS(X)          \
    X(OPENSSL_init_ssl)                 \
    X(TLS_client_method)                \
    X(SSL_CTX_new)                      \
    X(SSL_CTX_free)                     \
    X(SSL_CTX_ctrl)                     \
    X(SSL_CTX_set_options)              \
    X(SSL_CTX_set_verify)               \
    X(SSL_CTX_load_verify_locations)    \
    X(SSL_CTX_set_default_verify_paths) \
    X(SSL_new)                          \
    X(SSL_free)                         \
    X(SSL_set_fd)                       \
    X(SSL_ctrl)                         \
    X(SSL_get0_param)                   \
    X(SSL_connect)                      \
    X(SSL_read)                         \
    X(SSL_write)                        \
    X(SSL_shutdown)                     \
    X(SSL_get_error)                    \
    X(SSL_get_verify_result)            \
    X(X509_VERIFY_PARAM_set1_host)      \
    X(X509_VERIFY_PARAM_set1_ip_asc)    \
    X(X509_VERIFY_PARAM_set_hostflags)  \
    X(X509_verify_cert_error_string)    \
    X(ERR_get_error)                    \
    X(ERR_clear_error)                  \
    X(ERR_error_string_n)

struct TlsLibrary {
#define KELMO_TLS_POINTER(name) decltype(&::name) name = nullptr;
    KELMO_TLS_FUNCTIONS(KELMO_TLS_POINTER)
#undef KELMO_TLS_POINTER
    // Empty once every function is found and the library is initialised;
    // else why it cannot be used.
    std::string error;
};

// The library, loaded and initialised once per process (thread-safe); check
// `error` first.
const TlsLibrary& tlsLibrary();

}  // namespace localservice
