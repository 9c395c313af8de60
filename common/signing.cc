// Ed25519 through libsodium, loaded on first use; key files are base64 text
// so an administrator can copy them with any tool.
#include "common/signing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/sodium_library.h"
#include "common/translate.h"

namespace common {
namespace {

// The library, or nothing when it cannot be loaded; callers then fail as
// they would on a damaged key or signature.
const SodiumLibrary* sodium() {
    // sodiumLibrary() loads and initialises once per process; an empty error means every function
    // was found and sodium_init succeeded.
    const SodiumLibrary& library = sodiumLibrary();
    return library.error.empty() ? &library : nullptr;
}

// nullopt when the library is usable, else the reason. Callers that answer an error message return
// it as it is.
std::optional<std::string> unavailable() {
    if (sodium() != nullptr) return std::nullopt;
    return tr("Keys and signatures cannot be used: {}", sodiumLibrary().error);
}

// explicit_bzero: a wipe that the compiler cannot drop, without the library.
void wipe(void* bytes, std::size_t size) {
    ::explicit_bzero(bytes, size);
}

// Only the first line is read. An empty file is no read error: the line stays empty and decoding
// later reports that the file holds no key.
std::optional<std::string> readLine(const std::string& path, std::string& line) {
    std::ifstream in(path);
    if (!in) return tr("Cannot read the key file {}: {}", path, std::strerror(errno));
    std::getline(in, line);
    if (in.bad()) return tr("Cannot read the key file {}", path);
    return std::nullopt;
}

// Through the one atomic writer: a fresh temporary file made 0600 with
// O_EXCL|O_NOFOLLOW, so a secret is never readable by others, not even while
// it is written; `mode` is applied to it before it is renamed into place.
std::optional<std::string> writeKeyFile(const std::string& path, const std::string& text, mode_t mode) {
    // The mode is changed on the temporary descriptor before anything is written, and 0600 is
    // skipped because the writer already made the file so.
    FileWriter writer = [&text, mode](int fd) -> Expected<Done, std::string> {
        if (mode != 0600 && ::fchmod(fd, mode) != 0) return Unexpected<std::string>{std::strerror(errno)};
        return contentWriter(text)(fd);
    };
    auto written = writeAtomically(path, writer);
    if (written) return std::nullopt;
    const AtomicFailure& failure = written.error();
    if (failure.reason.empty()) return tr("Cannot write the key file {}", failure.path.string());
    return tr("Cannot write the key file {}: {}", failure.path.string(), failure.reason);
}

}  // namespace

// Each copy wipes its own secret bytes when it is destroyed.
KeyPair::~KeyPair() {
    wipe(secretKey.data(), secretKey.size());
}

bool initSodium() {
    return sodium() != nullptr;
}

KeyPair newKeyPair() {
    const SodiumLibrary* lib = sodium();
    // There is no error channel in the return type, so a missing library throws instead.
    if (lib == nullptr) throw std::runtime_error(*unavailable());
    KeyPair keys;
    lib->crypto_sign_keypair(keys.publicKey.data(), keys.secretKey.data());
    return keys;
}

std::optional<std::string> saveKeyPair(const KeyPair& keys, const std::string& secretPath,
                                       const std::string& publicPath) {
    if (auto missing = unavailable()) return missing;
    // The base64 copy of the secret is wiped whether or not the write succeeded. The public file
    // is written only after the secret file succeeded.
    std::string secret = toBase64(keys.secretKey.data(), keys.secretKey.size()) + "\n";
    auto failed = writeKeyFile(secretPath, secret, 0600);
    wipe(secret.data(), secret.size());
    if (failed) return failed;
    return writeKeyFile(publicPath, toBase64(keys.publicKey.data(), keys.publicKey.size()) + "\n", 0644);
}

std::optional<std::string> keyPairFromText(const std::string& text, const std::string& name, KeyPair& keys) {
    const SodiumLibrary* lib = sodium();
    if (lib == nullptr) return unavailable();
    // Everything after the first line feed is ignored; with no line feed, find gives npos and the
    // whole text is used. A 64-byte key is 88 base64 characters.
    std::string line = text.substr(0, text.find('\n'));
    auto bytes = fromBase64(line);
    wipe(line.data(), line.size());
    if (!bytes || bytes->size() != kSecretKeyBytes) {
        return tr("The key file {} does not hold an Ed25519 secret key", name);
    }
    std::memcpy(keys.secretKey.data(), bytes->data(), kSecretKeyBytes);
    wipe(bytes->data(), bytes->size());
    // The secret key carries its public half; a damaged file fails here.
    lib->crypto_sign_ed25519_sk_to_pk(keys.publicKey.data(), keys.secretKey.data());
    return std::nullopt;
}

std::optional<std::string> publicKeyFromText(const std::string& text, const std::string& name,
                                             PublicKey& key) {
    if (auto missing = unavailable()) return missing;
    // Same first-line rule; a 32-byte public key is 44 base64 characters.
    auto bytes = fromBase64(text.substr(0, text.find('\n')));
    if (!bytes || bytes->size() != kPublicKeyBytes) {
        return tr("The key file {} does not hold an Ed25519 public key", name);
    }
    std::memcpy(key.data(), bytes->data(), kPublicKeyBytes);
    return std::nullopt;
}

std::optional<std::string> loadKeyPair(const std::string& secretPath, KeyPair& keys) {
    // Checked before reading, so a missing library reports its own reason rather than a key-file
    // error.
    if (sodium() == nullptr) return unavailable();
    std::string line;
    if (auto failed = readLine(secretPath, line)) return failed;
    auto failed = keyPairFromText(line, secretPath, keys);
    // The line is wiped whether or not parsing succeeded.
    wipe(line.data(), line.size());
    return failed;
}

std::optional<std::string> loadPublicKey(const std::string& path, PublicKey& key) {
    if (auto missing = unavailable()) return missing;
    std::string line;
    if (auto failed = readLine(path, line)) return failed;
    return publicKeyFromText(line, path, key);
}

std::string signText(const KeyPair& keys, const std::string& text) {
    const SodiumLibrary* lib = sodium();
    // Empty when the library is missing. A real signature is 64 bytes, 88 base64 characters.
    if (lib == nullptr) return {};
    unsigned char signature[kSignatureBytes];
    lib->crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size(), keys.secretKey.data());
    return toBase64(signature, sizeof signature);
}

// False alike for a missing library, text that is not strict base64, a wrong length or a mismatch;
// the caller cannot tell these apart.
bool verifyText(const PublicKey& key, const std::string& text, const std::string& signatureBase64) {
    const SodiumLibrary* lib = sodium();
    if (lib == nullptr) return false;
    auto signature = fromBase64(signatureBase64);
    if (!signature || signature->size() != kSignatureBytes) return false;
    return lib->crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                            reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                            key.data()) == 0;
}

std::string toBase64(const unsigned char* bytes, std::size_t size) {
    const SodiumLibrary* lib = sodium();
    if (lib == nullptr) return {};
    // The encoded length counts a terminating NUL: 32 bytes give 44 characters plus 1. The strlen
    // resize drops it.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    lib->sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::optional<std::string> fromBase64(const std::string& text) {
    const SodiumLibrary* lib = sodium();
    if (lib == nullptr) return std::nullopt;
    // Decoded data is never longer than its base64 text, so a buffer of the input's size is
    // enough.
    std::string bytes(text.size(), '\0');
    std::size_t size = 0;
    const char* end = nullptr;
    // No characters may be skipped. The end check rejects text the decoder stopped short of, such
    // as a trailing line feed, even when it returned success.
    if (lib->sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                               text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

// The 12-byte header and the 32 key bytes make 44 bytes of DER. Their base64 is 60 characters, one
// PEM line.
std::string publicKeyPem(const PublicKey& key) {
    // DER of SubjectPublicKeyInfo { AlgorithmIdentifier { id-Ed25519 }, BIT STRING key }.
    static const unsigned char prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                           0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    unsigned char der[sizeof prefix + kPublicKeyBytes];
    std::memcpy(der, prefix, sizeof prefix);
    std::memcpy(der + sizeof prefix, key.data(), kPublicKeyBytes);
    return "-----BEGIN PUBLIC KEY-----\n" + toBase64(der, sizeof der) + "\n-----END PUBLIC KEY-----\n";
}

std::string keyId(const PublicKey& key) {
    const SodiumLibrary* lib = sodium();
    if (lib == nullptr) return {};
    unsigned char digest[crypto_hash_sha256_BYTES];
    lib->crypto_hash_sha256(digest, key.data(), key.size());
    // Eight digest bytes give 16 hex digits, plus the NUL that sodium_bin2hex writes.
    char hex[17];
    lib->sodium_bin2hex(hex, sizeof hex, digest, 8);
    return hex;
}

}  // namespace common
