// The license server as the machine sees it: today a catalogue file named by
// a file:// URL, read and (for a change) locked for one operation.
#include "remote/catalogue_server.h"
#include "messages/translate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace localservice {
namespace {

// Decodes each %XX escape to its byte and copies every other character as it stands, so "/a%20b"
// becomes "/a b". A truncated escape such as "%4" at the end, a non-hex digit, or an escape that
// decodes to a NUL sets ok to false and returns an empty string.
std::string percentDecode(const std::string& text, bool& ok) {
    std::string result;
    ok = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        auto hex = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) {
            ok = false;
            return {};
        }
        char c = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        // A NUL byte would cut the path short where it is passed as a C string, as in the lstat of
        // loadServer, so it is refused.
        if (c == '\0') {
            ok = false;
            return {};
        }
        result += c;
        i += 2;
    }
    return result;
}

// Keeps letters, digits, '/', '-', '_', '.' and '~', and writes every other byte as %XX with
// upper-case hex digits; percentDecode turns the result back into the same path.
std::string percentEncodePath(const std::string& path) {
    std::string result;
    const char* digits = "0123456789ABCDEF";
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            result += static_cast<char>(c);
        } else {
            result += '%';
            // High nibble, then low nibble of the unsigned byte: 0xC3 gives "%C3" and a space
            // gives "%20".
            result += digits[c >> 4];
            result += digits[c & 15];
        }
    }
    return result;
}

}  // namespace

std::string defaultServerUrl(const RootPaths& paths) {
    return "file://" + percentEncodePath(paths.catalogue.string());
}

Outcome<fs::path> cataloguePathFromUrl(const std::string& url) {
    std::string rest;
    const std::string scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return Failure{
            tr("The license server {} cannot be reached: the local service works offline and reads "
               "only catalogues named file:///path/catalogue.json",
               url)};
    }
    rest = url.substr(scheme.size());
    if (rest.compare(0, 9, "localhost") == 0) rest = rest.substr(9);
    bool ok = true;
    std::string path = percentDecode(rest, ok);
    // After decoding, the path must be non-empty and absolute.
    if (!ok || path.empty() || path[0] != '/') {
        return Failure{
            tr("The license server URL {} does not name a file: use file:///path/catalogue.json", url)};
    }
    return fs::path(path);
}

Outcome<Server> loadServer(const std::string& url, ServerUse use) {
    auto path = cataloguePathFromUrl(url);
    if (!path.ok()) return Failure{path.error()};
    Server server;
    server.url = url;
    server.path = path.value();
    // The folder is locked before the read, so the catalogue that is read is the one the change
    // later replaces.
    if (use == ServerUse::Change) {
        // Other state roots may share this catalogue: its folder is locked
        // while it is read, changed and written.
        auto lock = FileLock::acquire(server.path.parent_path(), common::LockTarget::Directory);
        if (!lock.ok()) return Failure{tr("The license server {} cannot be reached: {}", url, lock.error())};
        server.lock = std::move(lock.value());
    }
    // The read is capped at kMaxCatalogueBytes, and an empty optional means the file is absent.
    auto text = readFileIfPresent(server.path, kMaxCatalogueBytes);
    if (!text.ok()) return Failure{tr("The license server {} cannot be reached: {}", url, text.error())};
    if (!text.value()) {
        return Failure{
            tr("The license server {} cannot be reached: {} does not exist", url, server.path.string())};
    }
    if (use == ServerUse::Change) {
        // A change replaces the file with one of this user, mode 0600: a
        // catalogue of another user is refused rather than taken over.
        struct stat info {};
        // lstat examines a symbolic link itself, not its target, so the owner checked is that of
        // the name that will be replaced.
        if (::lstat(server.path.c_str(), &info) == 0 && info.st_uid != ::geteuid()) {
            return Failure{
                tr("The catalogue {} belongs to another user (uid {}); this user may not change it",
                   server.path.string(), info.st_uid)};
        }
    }
    auto catalogue = parseCatalogue(*text.value());
    if (!catalogue.ok()) {
        return Failure{tr("The catalogue {} cannot be read: {}", server.path.string(), catalogue.error())};
    }
    // A view reads the catalogue once; only a change keeps the copy it is
    // compared with.
    if (use == ServerUse::Change) server.loaded = catalogue.value();
    server.catalogue = std::move(catalogue.value());
    return server;
}

// An activation counts as running when start <= now <= end, both ends included: with start 100 and
// end 200 it counts at 200 but not at 201. The set keeps each product id once.
std::vector<Repository> repositoriesGrantedBy(const Catalogue& catalogue, const std::vector<Activation>& held,
                                              int64_t now) {
    std::set<std::string> running;
    for (const Activation& activation : held) {
        if (activation.start <= now && now <= activation.end) running.insert(activation.productId);
    }
    return common::grantedRepositories(catalogue, running);
}

void keepGrantedRepositories(Server& server, const std::vector<Activation>& held, int64_t now) {
    // A network server's repositories already come narrowed by the server, so only a catalogue
    // file is filtered here.
    if (server.kind != ServerKind::Catalogue) return;
    server.catalogue.repositories = repositoriesGrantedBy(server.catalogue, held, now);
}

Outcome<Server> reachServer(const std::string& url, ServerUse use,
                            const std::map<SettingAddress, std::string>& settings, const std::string& token,
                            unsigned needs) {
    auto kind = serverKind(url);
    if (!kind.ok()) return Failure{kind.error()};
    // A catalogue file ignores the settings, the token and needs; it always yields the whole
    // catalogue.
    if (kind.value() == ServerKind::Catalogue) return loadServer(url, use);
    Server server;
    server.url = url;
    server.kind = ServerKind::Network;
    server.network = networkServer(url, settings, token);
    // The needs bits are fetched in this order, and the first failure returns before any later
    // fetch. With needs = kNeedInfo | kNeedPools (3), the repositories are never asked for and
    // stay empty.
    if (needs & kNeedInfo) {
        auto health = fetchHealth(server.network);
        if (!health.ok()) return Failure{health.error()};
        server.catalogue.server = health.value().server;
        server.catalogue.osProduct = health.value().osProduct;
    }
    if (needs & kNeedPools) {
        auto pools = fetchPools(server.network);
        if (!pools.ok()) return Failure{pools.error()};
        server.catalogue.pools = std::move(pools.value());
    }
    if (needs & kNeedRepositories) {
        auto repositories = fetchRepositories(server.network);
        if (!repositories.ok()) return Failure{repositories.error()};
        server.catalogue.repositories = std::move(repositories.value());
    }
    return server;
}

}  // namespace localservice
