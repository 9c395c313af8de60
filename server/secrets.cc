// libsodium for every secret: Argon2id, the random generator, SHA-256 and
// comparisons in constant time.
#include "secrets.h"

#include <sodium.h>

#include <array>
#include <cstring>

#include "common/identifiers.h"
#include "common/signing.h"

namespace server {
namespace {

constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = std::size_t{19} << 20;

std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}

}  // namespace

std::string hashPassword(const std::string& password) {
    common::initSodium();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), kOpsLimit, kMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw std::bad_alloc();  // the only failure: the memory could not be had
    }
    return hash;
}

bool verifyPassword(const std::string& hash, const std::string& password) {
    common::initSodium();
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void verifyPasswordDecoy(const std::string& password) {
    static const std::string decoy = hashPassword("decoy password of no user");
    verifyPassword(decoy, password);
}

std::string newToken() {
    common::initSodium();
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    std::string token = hex(bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return token;
}

std::string tokenHash(const std::string& token) {
    common::initSodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    return hex(digest, sizeof digest);
}

bool sameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string newMachineUuid() {
    common::initSodium();
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return common::uuidFromRandomBytes(bytes);
}

std::string newSerialNumber() {
    common::initSodium();
    std::string serial;
    serial += static_cast<char>('1' + randombytes_uniform(9));
    for (int i = 1; i < 16; ++i) serial += static_cast<char>('0' + randombytes_uniform(10));
    return serial;
}

}  // namespace server
