// The steps that keep the package manager's files of the subscription in
// line with the machine: credentials for the enabled repositories that ask
// for them, and sources of repositories no longer granted switched off.
#pragma once

#include <string>
#include <vector>

#include "formats/catalogue.h"
#include "formats/outcome.h"
#include "operations/session.h"

namespace localservice {

// Rewrites the credentials file with one line per location of the enabled
// repositories that the catalogue marks as asking for credentials; removes
// it when there are none or the machine holds no repository credentials.
Outcome<Done> refreshAptCredentials(const Session& session, const Catalogue& catalogue);

// Whether APT's sandbox user (_apt) can reach the repository's keyring in
// the tree: the folders above it let others search them.
bool keyringReachable(const AptTree& tree, const std::string& repository);

// What a new sources file names in Signed-By for the repository's key: its
// keyring's path where _apt can reach it, else the key itself, which APT
// reads as root with the sources file (a tree under the 0700 state root);
// "" without a key.
std::string signedByOf(const AptTree& tree, const std::string& repository, const std::string& key);

// Removes the credentials file (unregister, clear).
Outcome<Done> removeAptCredentials(const Session& session);

// Sets "Enabled: no" in each enabled sources file of ours whose repository
// the catalogue does not grant (every one when catalogue is null); never
// deletes one. Answers the repositories switched off.
Outcome<std::vector<std::string>> disableUngrantedSources(const Session& session, const Catalogue* catalogue);

}  // namespace localservice
