#include "remote/server_messages.h"

#include <optional>
#include <vector>

#include "messages/translate.h"

namespace localservice {
namespace {

// The refusals the license server answers the machine's requests with, as
// it words them; "{}" stands for a name or number it fills in. The
// protocol's error object carries no arguments, so they are read back out
// of the sentence.
constexpr const char* kServerMessages[] = {
    N_("Wrong user name or password"),
    N_("The user {} is not a member of the organization {}"),
    N_("This machine is already registered as {}; register with force to replace it"),
    N_("Too many failed logins for the user {}; try again in {} seconds"),
    N_("This request needs the machine's token"),
    N_("The machine's token is not known to this server"),
    N_("This machine is not registered"),
    N_("Pool {} is not known to the license server {}"),
    N_("Pool {} is already attached to this machine (serial number {})"),
    N_("Pool {} offers no products"),
    N_("The license of product {} in pool {} expired on {}"),
    N_("No free activations left in pool {}: product {} has {} of {} activations consumed"),
    N_("The activation with the serial number {} is not known to the license server {}; it was given "
       "back or taken back"),
    N_("The activation with the serial number {} belongs to another organization"),
    N_("The activation with the serial number {} has moved to another machine since its certificate was "
       "issued"),
    N_("The license server's database cannot be used: it is gone or unreadable"),
    N_("The license server failed to answer; see its log"),
};

// The arguments when message is pattern with each "{}" filled in by a
// non-empty text; the last field takes what is left before the final part.
std::optional<std::vector<std::string>> argumentsOf(const std::string& pattern, const std::string& message) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t field = pattern.find("{}", start);
        parts.push_back(
            pattern.substr(start, field == std::string::npos ? std::string::npos : field - start));
        if (field == std::string::npos) break;
        start = field + 2;
    }
    if (message.compare(0, parts.front().size(), parts.front()) != 0) return std::nullopt;
    std::vector<std::string> arguments;
    std::size_t at = parts.front().size();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        std::size_t next;
        if (last) {
            if (message.size() < at + parts[i].size() ||
                message.compare(message.size() - parts[i].size(), std::string::npos, parts[i]) != 0)
                return std::nullopt;
            next = message.size() - parts[i].size();
        } else {
            next = message.find(parts[i], at + 1);
            if (next == std::string::npos) return std::nullopt;
        }
        if (next <= at) return std::nullopt;
        arguments.push_back(message.substr(at, next - at));
        at = next + parts[i].size();
    }
    if (parts.size() == 1 && message.size() != parts.front().size()) return std::nullopt;
    return arguments;
}

}  // namespace

std::string translatedServerMessage(const std::string& message) {
    for (const char* pattern : kServerMessages) {
        if (auto arguments = argumentsOf(pattern, message)) return trArguments(pattern, *arguments);
    }
    return message;
}

}  // namespace localservice
