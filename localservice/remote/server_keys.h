// The keys that sign and check activation certificates: a catalogue's own
// pair, kept beside it, and the key of a network server stored at
// registration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/signing.h"
#include "formats/outcome.h"
#include "formats/store.h"
#include "remote/catalogue_server.h"
#include "remote/network_server.h"
#include "storage/state_root.h"

namespace localservice {

// CATALOGUE.key (0600) and CATALOGUE.pub beside the catalogue.
fs::path catalogueSecretKeyPath(const fs::path& catalogue);
fs::path cataloguePublicKeyPath(const fs::path& catalogue);

// The catalogue's key pair, made and saved when it has none yet.
Outcome<common::KeyPair> catalogueKeys(const fs::path& catalogue);

// The key that signs the certificates of the server at url: the catalogue's
// public key for a file:// URL, else the key stored in the state root at
// registration.
Outcome<common::PublicKey> serverPublicKey(const std::string& url, const RootPaths& paths);

// A key the server signs or signed with: its certificates count until
// validUntil (0 for the key that signs now).
struct TrustedKey {
    common::PublicKey key{};
    std::string keyId;
    int64_t validUntil = 0;
};

// The keys of the server at url known on this machine, the current one
// first: the catalogue's key, or server-key.pub and the previous keys kept
// in server-keys-previous.
Outcome<std::vector<TrustedKey>> knownServerKeys(const std::string& url, const RootPaths& paths);

// Whether a certificate naming keyId needs keys this machine does not know.
bool namesUnknownKey(const std::vector<TrustedKey>& keys, const std::string& keyId);

// The key id that the activation's certificate names; "" when it has none
// that can be read.
std::string certificateKeyId(const Activation& activation);

// Asks the network server for its keys (GET /api/v1/server-key) and keeps
// them: server-key.pub the current key, as older versions read it, and
// server-keys-previous the retired ones with the ends of their grace.
Outcome<std::vector<TrustedKey>> refreshServerKeys(const NetworkServer& server, const RootPaths& paths);

// Whether the server's keys were asked for again.
enum class KeyLearning { Unchanged, Refreshed };

// The server's health answer names the key it signs with now: when that is
// not this machine's current key (rotated since), the keys are refreshed at
// once, so that a rotation reaches the machine at its next request and not
// only at its next import. An empty announcement (an older server) changes
// nothing.
Outcome<KeyLearning> learnRotatedKey(const NetworkServer& server, const RootPaths& paths,
                                     const std::string& announcedKey);

// The key that checks a certificate naming keyId at `now`: a previous key
// within its grace period, else the current key; a failure when the grace
// period of the previous key it names is over.
Outcome<common::PublicKey> keyForCertificate(const std::vector<TrustedKey>& keys, const std::string& keyId,
                                             int64_t now);

// Signs the activations of the state that have no certificate yet with the
// catalogue's key: what an attach from the catalogue issued.
Outcome<Done> signNewActivations(MachineState& state, const Server& server, int64_t now);

}  // namespace localservice
