// Ed25519 signatures for the documents the license server issues and the
// machines check offline: key pairs kept as files, signing, verifying, and
// the base64 text form of keys and signatures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace common {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSecretKeyBytes = 64;
inline constexpr std::size_t kSignatureBytes = 64;

using PublicKey = std::array<unsigned char, kPublicKeyBytes>;

struct KeyPair {
    PublicKey publicKey{};
    std::array<unsigned char, kSecretKeyBytes> secretKey{};
    KeyPair() = default;
    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
    ~KeyPair();  // wipes the secret key
};

// Whether libsodium is loaded and initialised; every function below loads
// it, so callers need not. Without it, keys fail to load or save with the
// reason, signatures fail to check, and newKeyPair throws.
bool initSodium();

KeyPair newKeyPair();

// The secret key file holds the 64-byte secret key in base64 on one line
// (mode 0600); the public key file the 32-byte public key the same way. Both
// answer an error message on failure.
std::optional<std::string> saveKeyPair(const KeyPair& keys, const std::string& secretPath,
                                       const std::string& publicPath);
std::optional<std::string> loadKeyPair(const std::string& secretPath, KeyPair& keys);
std::optional<std::string> loadPublicKey(const std::string& path, PublicKey& key);
// The same from a key file's text that the caller read (through a folder it
// trusts); name is the file's name in messages.
std::optional<std::string> keyPairFromText(const std::string& text, const std::string& name, KeyPair& keys);
std::optional<std::string> publicKeyFromText(const std::string& text, const std::string& name,
                                             PublicKey& key);

// The detached signature of the bytes, in base64.
std::string signText(const KeyPair& keys, const std::string& text);
bool verifyText(const PublicKey& key, const std::string& text, const std::string& signatureBase64);

// Standard base64 with padding; decoding refuses anything else.
std::string toBase64(const unsigned char* bytes, std::size_t size);
std::optional<std::string> fromBase64(const std::string& text);

// The key's PEM form (SubjectPublicKeyInfo), which openssl reads.
std::string publicKeyPem(const PublicKey& key);
// The first 8 bytes of the key's SHA-256, in hex: names the key in documents.
std::string keyId(const PublicKey& key);

}  // namespace common
