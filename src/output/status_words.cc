// Status words: the message id of each code, translated on use.
#include "output/status_words.h"

#include "output/i18n.h"

namespace {

// Translates a status word through I18n and returns it as a std::string; each call looks the
// translation up again.
std::string word(const char* msgid) {
    return I18n(msgid);
}

}  // namespace

// Codes 0 and 1 have words; any other code reads "Unknown".
std::string registrationStatusText(int32_t code) {
    switch (code) {
        case 0: return word("Registered");
        case 1: return word("Not registered");
        default: return word("Unknown");
    }
}

// Codes 0 to 4 have words; negative codes and codes above 4 read "Unknown".
std::string activationStatusText(int32_t code) {
    switch (code) {
        case 0: return word("Activated");
        case 1: return word("Not activated");
        case 2: return word("Expired");
        case 3: return word("Not found");
        case 4: return word("Not installed");
        default: return word("Unknown");
    }
}

std::string attachStatusText(int32_t code) {
    switch (code) {
        case 0: return word("Attached");
        case 1: return word("Not attached");
        default: return word("Unknown");
    }
}

std::string autoAttachStatusText(int32_t code) {
    switch (code) {
        case 0: return word("All products activated");
        case 1: return word("Not all products activated");
        case 2: return word("No installed products");
        case 3: return word("No available pools");
        default: return word("Unknown");
    }
}

std::string resultText(int32_t code) {
    return code == 0 ? word("Ok") : word("Error");
}

// -1 stands for a repository that is not added; any value other than -1, 0 or 1 reads "Unknown".
std::string repoStateText(int32_t isEnabled) {
    switch (isEnabled) {
        case 0: return word("Disabled");
        case 1: return word("Enabled");
        case -1: return word("Not added");
        default: return word("Unknown");
    }
}

// Matches the exact lowercase strings only, so "Base" or " max" read "Unknown".
std::string securityModeText(const std::string& grade) {
    if (grade == "base") return word("Base");
    if (grade == "medium") return word("Medium");
    if (grade == "max") return word("Max");
    return word("Unknown");
}
