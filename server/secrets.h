// Passwords, machine tokens and the random names the server hands out.
#pragma once

#include <string>

namespace server {

// Argon2id at OWASP's minimum (19 MiB, 2 passes, 1 lane) in libsodium's
// self-describing string form; verifying takes the cost written in the hash.
std::string hashPassword(const std::string& password);
bool verifyPassword(const std::string& hash, const std::string& password);
// Spends the time of one verification, for a user name that does not exist,
// so that timing does not tell which names do.
void verifyPasswordDecoy(const std::string& password);

// 256 random bits as 64 hex digits.
std::string newToken();
// The SHA-256 of a token, in hex: a random token needs no slow hash.
std::string tokenHash(const std::string& token);
bool sameSecret(const std::string& a, const std::string& b);

std::string newMachineUuid();
// 16 random digits, the first not 0.
std::string newSerialNumber();

}  // namespace server
