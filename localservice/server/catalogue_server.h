// The license server as the machine sees it: today the catalogue file that a
// file:// URL names; the network client will stand behind the same calls.
#pragma once

#include <string>

#include "formats/catalogue.h"
#include "formats/outcome.h"
#include "storage/state_root.h"

namespace localservice {

// The license server: the catalogue a URL names, read (and, for a change,
// locked) for one operation.
struct Server {
    std::string url;
    fs::path path;
    Catalogue catalogue;
    Catalogue loaded;  // as read: a change is journaled as its difference
    FileLock lock;     // held only when the catalogue will be changed
};

std::string defaultServerUrl(const RootPaths& paths);
Outcome<Server> loadServer(const std::string& url, bool forChange);
// file:///path/catalogue.json to its path; any other URL cannot be reached.
Outcome<fs::path> cataloguePathFromUrl(const std::string& url);
}  // namespace localservice
