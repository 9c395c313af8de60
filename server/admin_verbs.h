// The administration verbs behind the command line, and what they share:
// the options parsed, the database opened and checked, one-line refusals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_commands.h"
#include "admin_output.h"
#include "database.h"

namespace server {

struct AdminOptions {
    std::string database;  // the URL, once resolveDatabaseUrl has chosen it
    std::string databaseFile;
    bool json = false;
    bool yes = false;
    bool dryRun = false;
    bool force = false;
    std::string organization;
    bool organizationGiven = false;  // "" names the server's own events
    std::string notSeenSince;
    std::string since;
    std::string target;
    std::string name;
    std::vector<std::string> ids;
    std::string pool;
    std::string product;
    std::string quantity;
    std::vector<std::string> pools;
    std::string maxUses;
    std::string expires;
    std::string grace;

    Format format() const { return json ? Format::Json : Format::Text; }
};

// Prints "kelmo-license-server: MESSAGE" and answers `status`.
int refuse(int status, const std::string& message);

// The database of --database with this server's schema, or a refusal
// printed and `status` set.
std::unique_ptr<Database> openAdminDatabase(const AdminOptions& options, int& status);

int machinesList(const AdminOptions& options);
int machinesShow(const AdminOptions& options);
int machinesSummary(const AdminOptions& options);
int machinesRemove(const AdminOptions& options);
int machinesPurge(const AdminOptions& options);

int usersList(const AdminOptions& options);
int usersAdd(const AdminOptions& options);
int usersPasswd(const AdminOptions& options);
int usersDisable(const AdminOptions& options);
int usersRemove(const AdminOptions& options);

int poolsList(const AdminOptions& options);
int poolsSetQuantity(const AdminOptions& options);

int keysAdd(const AdminOptions& options);
int keysList(const AdminOptions& options);
int keysRevoke(const AdminOptions& options);

int adminsAdd(const AdminOptions& options);
int adminsList(const AdminOptions& options);
int adminsRevoke(const AdminOptions& options);

int eventsList(const AdminOptions& options);
int backup(const AdminOptions& options);
int catalogueImport(const AdminOptions& options);

int signingKeyRotate(const AdminOptions& options);
int signingKeyList(const AdminOptions& options);

}  // namespace server
