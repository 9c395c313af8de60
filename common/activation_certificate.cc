// Activation certificate text, written and read in one place so that what
// is signed and what is checked cannot drift apart.
#include "common/activation_certificate.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/translate.h"

namespace common {
namespace {

// The header line names the format and its version. parseActivationCertificate rejects any text
// whose first line is not exactly this.
const std::string kFirstLine = "kelmo-activation-certificate 1";

// Writes one "key: value" line followed by a line feed.
void line(std::string& text, const char* key, const std::string& value) {
    text += key;
    text += ": ";
    text += value;
    text += '\n';
}

bool parseInteger(const std::string& text, int64_t& value) {
    // Accepts an optional leading minus and then digits only, at most 20 characters in all. So "",
    // "-", "+5" and " 5" all fail. Out-of-range values fail through errno.
    if (text.empty() || text.size() > 20) return false;
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return false;
    }
    errno = 0;
    char* stop = nullptr;
    long long parsed = std::strtoll(text.c_str(), &stop, 10);
    if (errno != 0 || stop != text.c_str() + text.size()) return false;
    // One spelling per number, so that a signed text has one reading.
    if (std::to_string(parsed) != text) return false;
    value = parsed;
    return true;
}

}  // namespace

// Writes the header and then the 13 fields in the same order the parser's table expects them.
std::string buildActivationCertificate(const ActivationCertificate& c) {
    std::string text = kFirstLine + "\n";
    line(text, "serial", c.serial);
    line(text, "pool_id", c.poolId);
    line(text, "product_id", c.productId);
    line(text, "product_name", c.productName);
    line(text, "start", std::to_string(c.start));
    line(text, "end", std::to_string(c.end));
    line(text, "support_id", c.supportId);
    line(text, "grade", c.grade);
    line(text, "version", c.version);
    line(text, "machine", c.machine);
    line(text, "organization", c.organization);
    line(text, "issued", std::to_string(c.issued));
    line(text, "key_id", c.keyId);
    return text;
}

std::string buildActivationCertificate(const ActivationTerms& terms, const std::string& machine,
                                       const std::string& organization, int64_t issued,
                                       const std::string& keyId) {
    ActivationCertificate certificate;
    // Assigning through the base reference copies just the ActivationTerms part into the
    // certificate; the rest is filled in below.
    static_cast<ActivationTerms&>(certificate) = terms;
    certificate.machine = machine;
    certificate.organization = organization;
    certificate.issued = issued;
    certificate.keyId = keyId;
    return buildActivationCertificate(certificate);
}

Expected<ActivationCertificate, std::string> parseActivationCertificate(const std::string& text) {
    using Failure = Unexpected<std::string>;
    // Every line must end in a line feed. Empty text yields no lines and so fails below as not a
    // certificate.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string::npos) return Failure{tr("its last line does not end with a line feed")};
        lines.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    if (lines.empty() || lines[0] != kFirstLine) return Failure{tr("it is not an activation certificate")};
    ActivationCertificate c;
    std::string startText, endText, issuedText;
    // Pairs each key with its destination in the order the builder writes them. The three numbers
    // are captured as text first and checked after all lines are read.
    const std::pair<const char*, std::string*> fields[] = {{"serial", &c.serial},
                                                           {"pool_id", &c.poolId},
                                                           {"product_id", &c.productId},
                                                           {"product_name", &c.productName},
                                                           {"start", &startText},
                                                           {"end", &endText},
                                                           {"support_id", &c.supportId},
                                                           {"grade", &c.grade},
                                                           {"version", &c.version},
                                                           {"machine", &c.machine},
                                                           {"organization", &c.organization},
                                                           {"issued", &issuedText},
                                                           {"key_id", &c.keyId}};
    const std::size_t count = sizeof fields / sizeof fields[0];
    // Exactly 14 lines are required: the header plus 13 fields.
    if (lines.size() != count + 1) {
        return Failure{tr("it has {} lines, not {}", lines.size(), count + 1)};
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::string prefix = std::string(fields[i].first) + ": ";
        const std::string& current = lines[i + 1];
        // Each line must begin with its own key and ": ". Whatever follows, even nothing, becomes
        // the value.
        if (current.compare(0, prefix.size(), prefix) != 0)
            return Failure{tr("line {} is not \"{}\"", i + 2, fields[i].first)};
        *fields[i].second = current.substr(prefix.size());
        for (char ch : *fields[i].second) {
            // Rejects bytes below 0x20, including tab and carriage return, and DEL. Bytes from
            // 0x80 upward, as in UTF-8 text, pass.
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
                return Failure{tr("the value of \"{}\" holds a control character", fields[i].first)};
        }
    }
    // The numbers are checked only after every line matched, so a misplaced line is reported
    // before a bad number.
    if (!parseInteger(startText, c.start)) return Failure{tr("\"{}\" is not a number", "start")};
    if (!parseInteger(endText, c.end)) return Failure{tr("\"{}\" is not a number", "end")};
    if (!parseInteger(issuedText, c.issued)) return Failure{tr("\"{}\" is not a number", "issued")};
    return c;
}

}  // namespace common
