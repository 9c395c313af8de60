// Detecting the host's products from its files.
#include "storage/host_products.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

#include "formats/product_files.h"
#include "messages/translate.h"
#include "storage/log.h"

namespace localservice {
namespace {

namespace fs = std::filesystem;

// dpkg's status file of a large system is a few megabytes.
constexpr std::size_t kMaxStatusBytes = std::size_t{64} << 20;
// os-release is limited to 64 KiB.
constexpr std::size_t kMaxOsReleaseBytes = std::size_t{64} << 10;

// A host file's text (os-release is a symbolic link on Debian, so links are
// followed); std::nullopt when it is missing, unreadable or too large.
std::optional<std::string> readHostFile(const fs::path& path, std::size_t maxBytes) {
    std::error_code error;
    // A missing file returns nothing without a log line; is_regular_file follows links.
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    const auto size = fs::file_size(path, error);
    // A size that cannot be read is logged the same way as one that is too large.
    if (error || size > maxBytes) {
        logError(tr("The file {} is too large to be read", path.string()));
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        logError(tr("The file {} cannot be read", path.string()));
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    // The final short read fails the stream but still has gcount() > 0, so its bytes are appended
    // before the loop ends.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maxBytes) return std::nullopt;  // grew while read
    }
    return text;
}

// The product files of one folder into products, by id.
void readProductFolder(const fs::path& folder, std::map<std::string, ProductFile>& products) {
    std::error_code error;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        // Hidden files are skipped. The filename cannot be empty here, because it has the .json
        // extension.
        if (path.extension() == ".json" && path.filename().string()[0] != '.') files.push_back(path);
    }
    // Files are read in path order, so a later file with the same id replaces an earlier one in
    // this folder.
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        auto text = readHostFile(path, kMaxProductFileBytes);
        if (!text) continue;
        auto product = parseProductFile(*text);
        if (!product.ok()) {
            logError(tr("The product file {} is skipped: {}", path.string(), product.error()));
            continue;
        }
        // A duplicate id overwrites the earlier entry. Because the administrator's folder is read
        // second, its file wins.
        products[product.value().id] = product.value();
    }
}

}  // namespace

// An empty KELMO_SUBSCRIPTION_HOST_ROOT counts as unset.
std::optional<fs::path> hostFilesTop(bool systemRoot) {
    if (const char* top = std::getenv("KELMO_SUBSCRIPTION_HOST_ROOT"); top != nullptr && *top != '\0')
        return fs::path(top);
    if (systemRoot) return fs::path("/");
    return std::nullopt;
}

std::vector<InstalledProduct> detectHostProducts(const fs::path& top,
                                                 const std::vector<common::Product>& known) {
    std::map<std::string, ProductFile> files;
    readProductFolder(top / kPackageProductsFolder, files);
    readProductFolder(top / kAdministratorProductsFolder, files);

    std::set<std::string> wantedPackages;
    bool needsOsRelease = false;
    for (const common::Product& product : known) {
        for (const common::Recognition& rule : product.recognisedBy) {
            if (!rule.package.empty()) wantedPackages.insert(rule.package);
            needsOsRelease = needsOsRelease || !rule.osRelease.empty();
        }
    }
    // Each file only when a rule asks for it: dpkg's status file is large.
    std::map<std::string, std::string> osRelease;
    if (needsOsRelease) {
        auto text = readHostFile(top / "etc/os-release", kMaxOsReleaseBytes);
        // /usr/lib/os-release is the fallback when /etc/os-release is missing or unreadable.
        if (!text) text = readHostFile(top / "usr/lib/os-release", kMaxOsReleaseBytes);
        if (text) osRelease = parseOsRelease(*text);
    }
    std::set<std::string> packages;
    if (!wantedPackages.empty()) {
        if (auto text = readHostFile(top / "var/lib/dpkg/status", kMaxStatusBytes))
            packages = installedPackages(*text, wantedPackages);
    }

    std::vector<InstalledProduct> installed;
    // add keeps only the first product with a given id. It takes the product file's name when one
    // exists for that id, else the name passed in.
    auto add = [&](const std::string& id, const std::string& name) {
        for (const InstalledProduct& product : installed) {
            if (product.id == id) return;
        }
        auto file = files.find(id);
        installed.push_back({id, file != files.end() ? file->second.name : name});
    };
    for (const common::Product& product : known) {
        for (const common::Recognition& rule : product.recognisedBy) {
            if (recognises(rule, osRelease, packages)) {
                add(product.id, product.name);
                // The first matching rule is enough; the product's other rules are not tried.
                break;
            }
        }
    }
    // Products known only from files follow, in id order from the map. Ids that are already
    // present are skipped by add.
    for (const auto& [id, file] : files) add(id, file.name);
    return installed;
}

}  // namespace localservice
