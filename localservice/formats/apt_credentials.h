// The machine's repository credentials: the file the network client keeps in
// the state root, and the lines APT reads from auth.conf.d/.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace localservice {

struct RepositoryCredentials {
    std::string login;     // the machine's client id
    std::string password;  // its repository secret, not its API token
};

// One line "ID SECRET"; std::nullopt when the text is not that.
std::optional<RepositoryCredentials> parseRepositoryCredentials(const std::string& text);

// The auth.conf "machine" of a repository URL: without the scheme for https
// (APT's default), with it otherwise, since APT sends credentials over other
// schemes only when the entry names them. No trailing slash.
std::string credentialsMachine(const std::string& url);

// The auth.conf.d file: one line per machine.
std::string renderAptCredentials(const std::set<std::string>& machines,
                                 const RepositoryCredentials& credentials);

}  // namespace localservice
