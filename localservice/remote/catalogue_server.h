// The license server as the machine sees it: the catalogue file that a
// file:// URL names, or a license server reached over HTTP(S), whose answers
// fill the same catalogue model for the views.
#pragma once

#include <optional>
#include <string>

#include "formats/catalogue.h"
#include "formats/outcome.h"
#include "formats/store.h"
#include "remote/network_server.h"
#include "storage/state_root.h"

namespace localservice {

// The license server: the catalogue a URL names, read (and, for a change,
// locked) for one operation; or a network server and what it was asked for.
struct Server {
    std::string url;
    ServerKind kind = ServerKind::Catalogue;
    fs::path path;
    Catalogue catalogue;
    // As read, for a change only: the change is journaled as its difference.
    std::optional<Catalogue> loaded;
    FileLock lock;          // held only when the catalogue will be changed
    NetworkServer network;  // a network server only
};

// What a network server is asked for to fill the catalogue; a catalogue
// file always has everything.
enum ServerNeed : unsigned { kNeedNothing = 0, kNeedInfo = 1, kNeedPools = 2, kNeedRepositories = 4 };

// Whether the server's catalogue is only read, or will be changed (a
// catalogue file is then locked until the change is saved).
enum class ServerUse { Read, Change };

// The server of a URL: a catalogue file read (and locked for a change), or a
// network server with the settings' timeout, CA file and proxy, the machine's
// token, and the parts of `needs` fetched.
Outcome<Server> reachServer(const std::string& url, ServerUse use,
                            const std::map<SettingAddress, std::string>& settings, const std::string& token,
                            unsigned needs);

std::string defaultServerUrl(const RootPaths& paths);
Outcome<Server> loadServer(const std::string& url, ServerUse use);
// What a read-only look at the server shows of its repositories: a
// network server answers only those the machine's activations grant; a
// catalogue file names every one, so the same choice is made here from the
// activations the machine holds. Never for a catalogue that will be saved.
void keepGrantedRepositories(Server& server, const std::vector<Activation>& held, int64_t now);
// The catalogue's repositories that the activations running at `now` grant.
std::vector<Repository> repositoriesGrantedBy(const Catalogue& catalogue, const std::vector<Activation>& held,
                                              int64_t now);

// file:///path/catalogue.json to its path; any other URL cannot be reached.
Outcome<fs::path> cataloguePathFromUrl(const std::string& url);
}  // namespace localservice
