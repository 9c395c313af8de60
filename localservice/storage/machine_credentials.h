// What a license server gives a machine at registration and the machine
// keeps in its state root, each file 0600: the API token, the credentials for
// repository mirrors (read by APT's auth.conf writer) and the server's public
// key (which import verifies certificates with) with, once it rotated its
// key, the previous keys in a second file, so that server-key.pub stays the
// one current key older versions read. Never logged or exported.
#pragma once

#include <string>
#include <vector>

#include "formats/outcome.h"
#include "storage/state_root.h"

namespace localservice {

struct MachineCredentials {
    std::string token;             // sent as Authorization: Bearer
    std::string uuid;              // the machine's UUID at the server
    std::string repositorySecret;  // its password at repository mirrors
    std::string serverKey;         // base64 of the server's Ed25519 key; may be empty
};

fs::path serverTokenPath(const RootPaths& paths);
fs::path repositoryCredentialsPath(const RootPaths& paths);
fs::path serverKeyPath(const RootPaths& paths);
fs::path previousServerKeysPath(const RootPaths& paths);

// The files of the credentials, to join the registration's change.
std::vector<FileChange> credentialFiles(const RootPaths& paths, const MachineCredentials& credentials);
// Their removal, to join an unregistration's change.
std::vector<FileChange> forgetCredentialFiles(const RootPaths& paths);

// The machine's token; "" when it holds none (unregistered, or a catalogue).
Outcome<std::string> readServerToken(const RootPaths& paths);

}  // namespace localservice
