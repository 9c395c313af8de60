// What a catalogue import changes, and which catalogue a database last took:
// the revision check that keeps an older file from undoing newer changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "database.h"

namespace server {

struct Tally {
    int64_t added = 0;
    int64_t changed = 0;
    int64_t removed = 0;
};

struct CatalogueChanges {
    Tally users;
    Tally pools;  // a pool whose products changed counts as changed
    Tally repositories;
};

// The catalogue's rows as text by key (user name, pool id, repository name).
struct CatalogueSnapshot {
    std::map<std::string, std::string> users;
    std::map<std::string, std::string> pools;
    std::map<std::string, std::string> repositories;
};
CatalogueSnapshot snapshotCatalogue(Database& db);
CatalogueChanges compareSnapshots(const CatalogueSnapshot& before, const CatalogueSnapshot& after);

// "users: 1 added, 2 changed, 0 removed; pools: ...; repositories: ..."
std::string changesText(const CatalogueChanges& changes);

// The catalogue a database took last: its revision (0 when the file named
// none) and the SHA-256 of the file; nothing when none was ever applied.
struct AppliedCatalogue {
    int64_t revision = 0;
    std::string checksum;
};
std::optional<AppliedCatalogue> appliedCatalogue(Database& db);
void recordAppliedCatalogue(Database& db, const AppliedCatalogue& applied);

enum class Overwrite { IfNewer, Forced };

// Why a file may not replace the one applied: a lower revision (a file
// without one counts as 0), or the same revision stated with other contents
// (a file edited without raising its revision, or another host's copy).
// Nothing when it may; a database that never took a file takes any.
std::optional<std::string> revisionRefusal(const std::optional<AppliedCatalogue>& applied,
                                           const std::optional<int64_t>& revision,
                                           const std::string& checksum, Overwrite overwrite);

}  // namespace server
