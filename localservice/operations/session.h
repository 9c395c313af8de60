// One operation's hold on the state root: the lock, the machine's state, the
// settings, and the license server that the operation talks to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formats/catalogue.h"
#include "formats/outcome.h"
#include "formats/settings.h"
#include "formats/store.h"
#include "remote/catalogue_server.h"
#include "storage/apt_tree.h"
#include "storage/state_root.h"

namespace localservice {

struct Session {
    RootPaths paths;
    FileLock lock;
    MachineState state;
    IniDocument settings;
    std::map<SettingAddress, std::string> effectiveSettings;
    AptTree apt;  // where the package manager's files of the subscription go
    int64_t now = 0;
    // A fresh root's files (settings, state) not written yet: they join the
    // session's first change (Seeding::WhenUsed).
    std::vector<FileChange> seeds;
};

// When a fresh root is seeded. AtOpen: its missing files are written, and
// its own catalogue when that is the server it is set to use, as the session
// opens. WhenUsed (a registration, which may go to a network server
// instead): the files join the first change the session saves, so that it
// commits once, and the catalogue is seeded when an operation reaches it.
enum class Seeding { AtOpen, WhenUsed };

// Finds and locks the state root, finishes an interrupted change, seeds what
// is missing and reads the machine's state. A state file that cannot be read
// is a failure that names it; it is never overwritten.
Outcome<Session> openSession(Seeding seeding = Seeding::AtOpen);

// On a root that detects the host's products (the system's root, or any
// root while KELMO_SUBSCRIPTION_HOST_ROOT is set), the state's installed
// products become what the host holds now; elsewhere they stay as seeded.
void refreshInstalledProducts(const RootPaths& paths, MachineState& state);

// The system's own root (/var/lib/kelmo-subscription, not named by
// KELMO_SUBSCRIPTION_ROOT): no demo catalogue is seeded there.
bool isSystemRoot(const RootPaths& paths);

// The URL when neither a registration nor server.url names one: the root's
// own catalogue, or (in the system's root) a failure that says to give one.
Outcome<std::string> unconfiguredServerUrl(const Session& session);

// The registration's server, else server.url of the settings, else the
// catalogue of the state root.
Outcome<std::string> configuredServerUrl(const Session& session);

// Writes the root's demo catalogue and its key pair when url names it and it is not there
// yet: a root seeds it when an operation first reaches it, not before.
Outcome<Done> seedRootCatalogue(const Session& session, const std::string& url);

// The server of a URL for this session (see reachServer): a network server
// gets the settings and the machine's token; the root's own catalogue is
// seeded first when missing.
Outcome<Server> openServer(const Session& session, const std::string& url, ServerUse use,
                           unsigned needs = kNeedInfo | kNeedPools | kNeedRepositories);

// Saves the machine's state, and the server's catalogue when given (a
// catalogue file; a network server keeps its own), as one
// change; further changes (a removed certificate) and the root's seeds not
// yet written join it.
Outcome<Done> saveChanges(const Session& session, const MachineState& state, const Server* server,
                          std::vector<FileChange> extra = {});

// A setting of the session as a number or a flag, the default when the file
// holds a value of the wrong type.
int64_t integerSetting(const Session& session, const char* section, const char* key);
bool booleanSetting(const Session& session, const char* section, const char* key);

std::string newSerial();
std::string newUuid();
std::string randomHex(std::size_t bytes);

}  // namespace localservice
