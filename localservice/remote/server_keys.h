// The keys that sign and check activation certificates: a catalogue's own
// pair, kept beside it, and the key of a network server stored at
// registration.
#pragma once

#include <string>

#include "common/signing.h"
#include "formats/outcome.h"
#include "formats/store.h"
#include "remote/catalogue_server.h"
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

// Signs the activations of the state that have no certificate yet with the
// catalogue's key: what an attach from the catalogue issued.
Outcome<Done> signNewActivations(MachineState& state, const Server& server, int64_t now);

}  // namespace localservice
