// The texts the server signs: activation certificates and repository access
// certificates, "key: value" lines in a fixed order (docs/protocol.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "license_store.h"

namespace server {

std::string activationCertificate(const ActivationRecord& activation, const Machine& machine,
                                  const std::string& keyId);

std::string repositoryAccessCertificate(const Machine& machine, std::vector<std::string> repositoryNames,
                                        int64_t issued, int64_t expires, const std::string& keyId);

// Whether a value can stand in a certificate line: no control characters.
bool isCertificateValue(const std::string& value);

}  // namespace server
