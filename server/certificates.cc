// Certificate texts; the values come from the store, checked single-line
// when the catalogue was loaded.
#include "certificates.h"

#include <algorithm>

#include "common/activation_certificate.h"

namespace server {
namespace {

void line(std::string& text, const char* key, const std::string& value) {
    text += key;
    text += ": ";
    text += value;
    text += '\n';
}

}  // namespace

// The issued time comes from the activation record rather than the current clock, so the same
// activation gives the same certificate text each time it is built.
std::string activationCertificate(const ActivationRecord& a, const Machine& machine,
                                  const std::string& keyId) {
    return common::buildActivationCertificate(a, machine.uuid, machine.organization, a.issued, keyId);
}

std::string repositoryAccessCertificate(const Machine& machine, std::vector<std::string> names,
                                        int64_t issued, int64_t expires, const std::string& keyId) {
    // Names are sorted so that the text does not depend on the caller's order; they are joined by
    // single spaces, and an empty list gives an empty "repositories" value.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
    // A header line comes first, then "key: value" lines in a fixed order, each ending in a
    // newline.
    std::string text = "kelmo-repository-access 1\n";
    line(text, "machine", machine.uuid);
    line(text, "organization", machine.organization);
    line(text, "repositories", joined);
    line(text, "issued", std::to_string(issued));
    line(text, "expires", std::to_string(expires));
    line(text, "key_id", keyId);
    return text;
}

// A control character such as a newline would end a "key: value" line early and start a forged
// one, so such values are refused.
bool isCertificateValue(const std::string& value) {
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace server
