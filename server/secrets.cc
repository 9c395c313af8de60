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
    // One draw from the generator for the whole serial (each draw is a system
    // call); bytes past the last whole multiple of 9 or 10 are skipped, so
    // that every digit is as likely as the others.
    common::initSodium();
    constexpr std::size_t kDigits = 16;
    std::array<unsigned char, 32> bytes{};
    std::size_t next = bytes.size();
    std::string serial;
    while (serial.size() < kDigits) {
        if (next == bytes.size()) {
            randombytes_buf(bytes.data(), bytes.size());
            next = 0;
        }
        const unsigned byte = bytes[next++];
        const unsigned choices = serial.empty() ? 9 : 10;  // no leading zero
        if (byte >= 256 / choices * choices) continue;
        serial += static_cast<char>((serial.empty() ? '1' : '0') + byte % choices);
    }
    return serial;
}

}  // namespace server
