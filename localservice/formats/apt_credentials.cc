// Repository credentials: the state root's file and APT's auth.conf lines.
#include "formats/apt_credentials.h"

#include <algorithm>

#include "common/text.h"

namespace localservice {
namespace {

// A value of auth.conf is one token: no blanks, no control characters.
bool isToken(const std::string& text) {
    // Accepts only bytes from '!' to '~': space, tab, control characters, DEL and bytes above 127
    // all fail, whether char is signed or not, and an empty text fails too.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c <= '~'; });
}

}  // namespace

std::optional<RepositoryCredentials> parseRepositoryCredentials(const std::string& text) {
    std::string line = common::trim(text, " \t\r\n");
    // The split is at the first space and the password is the whole rest of the line, so "id a b"
    // gives the password "a b", which isToken refuses; "id\tsecret" has no space and yields
    // nullopt.
    std::size_t blank = line.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    RepositoryCredentials credentials{line.substr(0, blank), line.substr(blank + 1)};
    if (!isToken(credentials.login) || !isToken(credentials.password)) return std::nullopt;
    return credentials;
}

std::string credentialsMachine(const std::string& url) {
    static const std::string https = "https://";
    std::string machine = url.compare(0, https.size(), https) == 0 ? url.substr(https.size()) : url;
    while (!machine.empty() && machine.back() == '/') machine.pop_back();
    return machine;
}

std::string renderAptCredentials(const std::set<std::string>& machines,
                                 const RepositoryCredentials& credentials) {
    std::string text = "# Credentials of the subscription's repositories, written by kelmo-subscription.\n";
    // The set gives one line per distinct machine, in sorted order, all with the same login and
    // password.
    for (const std::string& machine : machines) {
        text +=
            "machine " + machine + " login " + credentials.login + " password " + credentials.password + "\n";
    }
    return text;
}

}  // namespace localservice
