// The machine's credentials for a license server, one small file each.
#include "storage/machine_credentials.h"

#include "common/text.h"
#include "messages/translate.h"

namespace localservice {
namespace {

constexpr std::size_t kMaxCredentialBytes = 4096;

}  // namespace

// The paths come from RootPaths, whose list of journalled files the replay
// checks a journal against.
fs::path serverTokenPath(const RootPaths& paths) {
    return paths.serverToken;
}
fs::path repositoryCredentialsPath(const RootPaths& paths) {
    return paths.credentials;
}
fs::path serverKeyPath(const RootPaths& paths) {
    return paths.serverKey;
}
fs::path previousServerKeysPath(const RootPaths& paths) {
    return paths.previousServerKeys;
}

std::vector<FileChange> credentialFiles(const RootPaths& paths, const MachineCredentials& credentials) {
    std::vector<FileChange> files;
    files.push_back({serverTokenPath(paths), credentials.token + "\n"});
    files.push_back(
        {repositoryCredentialsPath(paths), credentials.uuid + " " + credentials.repositorySecret + "\n"});
    // A key the server did not give would leave an older server's key in
    // force, and import would trust certificates it did not sign.
    if (credentials.serverKey.empty()) {
        files.push_back({serverKeyPath(paths), std::nullopt});
    } else {
        files.push_back({serverKeyPath(paths), credentials.serverKey + "\n"});
    }
    // Another server's previous keys must not outlive the registration;
    // this server's are fetched when a certificate names one.
    files.push_back({previousServerKeysPath(paths), std::nullopt});
    return files;
}

std::vector<FileChange> forgetCredentialFiles(const RootPaths& paths) {
    return {{serverTokenPath(paths), std::nullopt},
            {repositoryCredentialsPath(paths), std::nullopt},
            {serverKeyPath(paths), std::nullopt},
            {previousServerKeysPath(paths), std::nullopt}};
}

Outcome<std::string> readServerToken(const RootPaths& paths) {
    auto text = readFileIfPresent(serverTokenPath(paths), kMaxCredentialBytes);
    if (!text.ok()) return Failure{tr("The machine's token cannot be read: {}", text.error())};
    if (!text.value()) return std::string{};
    return common::trim(*text.value(), " \t\r\n");
}

}  // namespace localservice
