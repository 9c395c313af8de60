// The activation certificate: the text a license server signs for each
// activation it issues, "key: value" lines in a fixed order after a first
// line naming its kind. Built and read here only, by the license server and
// the local service alike.
#pragma once

#include <cstdint>
#include <string>

#include "common/expected.h"

namespace common {

// What an activation grants: the terms that the server's store, the machine's
// state and the signed certificate all carry, so each record extends this one.
struct ActivationTerms {
    std::string serial;
    std::string poolId;
    std::string productId;
    std::string productName;
    int64_t start = 0;
    int64_t end = 0;
    std::string supportId;
    std::string grade;
    std::string version;
};

struct ActivationCertificate : ActivationTerms {
    std::string machine;
    std::string organization;
    int64_t issued = 0;
    std::string keyId;
};

std::string buildActivationCertificate(const ActivationCertificate& certificate);
// The certificate of the terms for a machine, issued at `issued` under the key `keyId`.
std::string buildActivationCertificate(const ActivationTerms& terms, const std::string& machine,
                                       const std::string& organization, int64_t issued,
                                       const std::string& keyId);

// Reads a text exactly as buildActivationCertificate writes it: any other
// line, order, missing key or number form is refused with the reason.
Expected<ActivationCertificate, std::string> parseActivationCertificate(const std::string& text);

}  // namespace common
