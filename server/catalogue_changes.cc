// Snapshots of the catalogue's rows taken inside the import's transaction,
// compared by key; the applied revision lives in the settings table.
#include "catalogue_changes.h"

#include "store_rows.h"

namespace server {
namespace {

// Every column but the first (the key), as one text per key; rows with the
// same key (a pool's products) are joined.
std::map<std::string, std::string> rowsByKey(Database& db, const std::string& sql) {
    // rows[key] appends to any text already under that key, so each product row of a pool is added
    // to the same text in query order; the ORDER BY clauses keep that text identical between two
    // snapshots of the same data.
    std::map<std::string, std::string> rows;
    for (const SqlRow& row : db.query(sql)) {
        std::string& text = rows[toText(row[0])];
        for (std::size_t i = 1; i < row.size(); ++i) {
            // A NULL column is written as a marker that differs from the empty string, so a value
            // changing from NULL to "" counts as a change.
            text += row[i] ? *row[i] : std::string("\x01null");
            // Separators close each column and each row, so the columns ("ab","c") and ("a","bc")
            // give different texts.
            text += '\x1f';
        }
        text += '\x1e';
    }
    return rows;
}

// Worked example: before {a, b}, after {b', c} with b's text changed gives 1 added (c), 1 changed
// (b), 1 removed (a).
Tally compare(const std::map<std::string, std::string>& before,
              const std::map<std::string, std::string>& after) {
    Tally tally;
    for (const auto& [key, text] : after) {
        auto old = before.find(key);
        if (old == before.end()) {
            ++tally.added;
        } else if (old->second != text) {
            ++tally.changed;
        }
    }
    for (const auto& entry : before)
        if (after.count(entry.first) == 0) ++tally.removed;
    return tally;
}

}  // namespace

CatalogueSnapshot snapshotCatalogue(Database& db) {
    // consumed is left out: machines change it, not the catalogue.
    return {
        rowsByKey(db, "SELECT * FROM users ORDER BY name"),
        rowsByKey(db,
                  "SELECT p.id, p.name, p.organization, pp.product_id, pp.name, pp.quantity, pp.reserved, "
                  "pp.support_id, pp.grade, pp.version, pp.start_time, pp.end_time FROM pools p "
                  "LEFT JOIN pool_products pp ON pp.pool_id = p.id ORDER BY p.id, pp.product_id"),
        rowsByKey(db, "SELECT * FROM repositories ORDER BY name")};
}

CatalogueChanges compareSnapshots(const CatalogueSnapshot& before, const CatalogueSnapshot& after) {
    return {compare(before.users, after.users), compare(before.pools, after.pools),
            compare(before.repositories, after.repositories)};
}

std::string changesText(const CatalogueChanges& changes) {
    auto tally = [](const char* what, const Tally& t) {
        return std::string(what) + ": " + std::to_string(t.added) + " added, " + std::to_string(t.changed) +
               " changed, " + std::to_string(t.removed) + " removed";
    };
    return tally("users", changes.users) + "; " + tally("pools", changes.pools) + "; " +
           tally("repositories", changes.repositories);
}

// The checksum row alone decides whether a catalogue was ever applied; a missing revision row
// reads as revision 0.
std::optional<AppliedCatalogue> appliedCatalogue(Database& db) {
    SqlRows checksum = db.query("SELECT value FROM settings WHERE key = 'catalogue.checksum'");
    if (checksum.empty()) return std::nullopt;
    SqlRows revision = db.query("SELECT value FROM settings WHERE key = 'catalogue.revision'");
    return AppliedCatalogue{revision.empty() ? 0 : toInteger(revision[0][0]),
                            toText(checksum[0][0])};
}

void recordAppliedCatalogue(Database& db, const AppliedCatalogue& applied) {
    store::setSetting(db, "catalogue.revision", std::to_string(applied.revision));
    store::setSetting(db, "catalogue.checksum", applied.checksum);
}

std::optional<std::string> revisionRefusal(const std::optional<AppliedCatalogue>& applied,
                                           const std::optional<int64_t>& revision,
                                           const std::string& checksum, Overwrite overwrite) {
    // A database that never took a catalogue, or a forced load, is never refused.
    if (!applied || overwrite == Overwrite::Forced) return std::nullopt;
    const std::string force = "; give --force to load it all the same";
    int64_t offered = revision.value_or(0);
    // Worked example: with revision 5 applied, a file stating no revision is offered as 0, which
    // is below 5, so it is refused.
    if (offered < applied->revision)
        return "The catalogue has revision " + std::to_string(offered) + ", older than the revision " +
               std::to_string(applied->revision) + " already applied" + force;
    // The same-revision test applies only when the file states a revision: with revision 0
    // applied, a file without one passes even when its checksum differs.
    if (revision && offered == applied->revision && checksum != applied->checksum)
        return "The catalogue has the revision " + std::to_string(offered) +
               " already applied, but other contents: raise its \"revision\"" + force;
    return std::nullopt;
}

}  // namespace server
