// catalogue import: the one way a catalogue file reaches a served database.
#include <iostream>

#include "admin_store.h"
#include "admin_terminal.h"
#include "admin_time.h"
#include "admin_verbs.h"
#include "catalogue_loader.h"
#include "license_store.h"

namespace server {
namespace {

nlohmann::json tallyJson(const Tally& tally) {
    return {{"added", tally.added}, {"changed", tally.changed}, {"removed", tally.removed}};
}

}  // namespace

int catalogueImport(const AdminOptions& options) {
    int status = kAdminDone;
    auto db = openAdminDatabase(options, status);
    if (!db) return status;
    // The database's current password hashes are handed to the reader along with the file's path.
    LoadedCatalogue records = readCatalogueFile(options.name, passwordHashes(*db));
    if (!records) return refuse(kAdminBadValue, records.error());
    // A file without a revision shows 0 in the text output and the event, and null in JSON.
    const std::optional<int64_t>& revision = records.value().revision;
    // The audit trail records who applied which file; the rows themselves are the catalogue's.
    auto record = [&](const CatalogueChanges& changes) {
        recordEvent(*db,
                    {currentTime(), adminActor(), "catalogue.import", options.name,
                     "revision " + std::to_string(revision.value_or(0)) + "; " + changesText(changes), ""});
    };
    ImportResult imported =
        importCatalogue(*db, records.value(), options.force ? Overwrite::Forced : Overwrite::IfNewer, record);
    if (!imported) return refuse(kAdminBadValue, imported.error());
    const CatalogueChanges& changes = imported.value();
    if (options.json) {
        // Added, changed and removed counts are reported separately for users, pools and
        // repositories.
        std::cout << nlohmann::json{{"file", options.name},
                                    {"revision", revision ? nlohmann::json(*revision) : nlohmann::json()},
                                    {"checksum", records.value().checksum},
                                    {"users", tallyJson(changes.users)},
                                    {"pools", tallyJson(changes.pools)},
                                    {"repositories", tallyJson(changes.repositories)}}
                         .dump(2)
                  << "\n";
    } else {
        std::cout << "Applied the catalogue " << options.name << " (revision " << revision.value_or(0)
                  << "): " << changesText(changes) << "\n";
    }
    return kAdminDone;
}

}  // namespace server
