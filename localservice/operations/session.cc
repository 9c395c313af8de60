// Opening the state root for one operation and reaching its license server.
#include "operations/session.h"

#include <sys/random.h>
#include <cstdlib>
#include <ctime>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/identifiers.h"
#include "messages/translate.h"
#include "remote/server_keys.h"
#include "storage/host_products.h"
#include "storage/log.h"
#include "storage/machine_credentials.h"

namespace localservice {
namespace {

constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// The root's settings and state as a session starts with them: each file
// read once, or, on a fresh root, made as its seed (whose content is then
// the text). The root's own catalogue is not among them: it is seeded when
// an operation first reaches it (seedRootCatalogue), so that a machine
// registered with a network server never holds one.
struct RootTexts {
    std::string settings;
    std::string state;
    std::vector<FileChange> seeds;
};

Outcome<RootTexts> readRootTexts(const RootPaths& paths, int64_t now) {
    RootTexts texts;
    auto settings = readFileIfPresent(paths.settings, kMaxSettingsBytes);
    if (!settings.ok()) return Failure{settings.error()};
    if (settings.value()) {
        texts.settings = std::move(*settings.value());
    } else {
        texts.settings = defaultSettingsText();
        texts.seeds.push_back({paths.settings, texts.settings});
    }
    auto state = readFileIfPresent(paths.state, kMaxStateBytes);
    if (!state.ok()) return Failure{state.error()};
    if (state.value()) {
        texts.state = std::move(*state.value());
        return texts;
    }
    MachineState seed;
    // An installed system has no demo server: it starts unregistered, with
    // no products until a server gives them. Elsewhere the machine's
    // products follow its default server when that can be read.
    if (!isSystemRoot(paths)) {
        Catalogue catalogue = demoCatalogue(now);
        if (auto text = readFileIfPresent(paths.catalogue, kMaxCatalogueBytes); text.ok() && text.value()) {
            if (auto parsed = parseCatalogue(*text.value()); parsed.ok()) catalogue = parsed.value();
        }
        seed = seedMachineState(catalogue);
    }
    texts.state = serializeMachineState(seed);
    texts.seeds.push_back({paths.state, texts.state});
    return texts;
}

}  // namespace

Outcome<Done> seedRootCatalogue(const Session& session, const std::string& url) {
    if (isSystemRoot(session.paths) || url != defaultServerUrl(session.paths)) return Done{};
    auto present = fileIsPresent(session.paths.catalogue);
    if (!present.ok()) return Failure{present.error()};
    if (present.value()) return Done{};
    // The catalogue signs the activations it issues with a key of its own,
    // made with it; an older catalogue gets one on its first attach.
    if (auto keys = catalogueKeys(session.paths.catalogue); !keys.ok()) return Failure{keys.error()};
    logInfo("seeding " + session.paths.catalogue.string());
    return writeFileAtomic(session.paths.catalogue, serializeCatalogue(demoCatalogue(session.now)));
}

namespace {

// The catalogue of a state's registration, when it names one.
std::optional<fs::path> registrationCatalogue(const std::string& stateText) {
    auto state = parseMachineState(stateText);
    if (!state.ok() || !state.value().registration) return std::nullopt;
    auto path = cataloguePathFromUrl(state.value().registration->serverUrl);
    if (!path.ok()) return std::nullopt;
    return path.value();
}

bool holdsCatalogue(const fs::path& path) {
    auto text = readFileIfPresent(path, kMaxCatalogueBytes);
    return text.ok() && text.value() && parseCatalogue(*text.value()).ok();
}

// A journal writes the files of the root and the registration's catalogue,
// worked out again here: the one of the state on disk, or the one of the
// state that the change writes (a crash can fall between the two). That
// catalogue must already be there and hold a catalogue, so that no journal
// can write any other file. Its folder is locked for the replay, as for any
// change of a catalogue that other roots may share.
std::string checkJournal(const RootPaths& paths, const std::vector<FileChange>& changes,
                         std::vector<FileLock>& locks) {
    std::set<fs::path> catalogues;
    if (auto text = readFileIfPresent(paths.state, kMaxStateBytes); text.ok() && text.value()) {
        if (auto path = registrationCatalogue(*text.value())) catalogues.insert(*path);
    }
    for (const FileChange& change : changes) {
        if (change.path != paths.state || !change.content) continue;
        if (auto path = registrationCatalogue(*change.content)) catalogues.insert(*path);
    }
    for (const FileChange& change : changes) {
        if (isRootFile(paths, change.path)) continue;
        if (catalogues.count(change.path) != 0) {
            auto lock = FileLock::acquire(change.path.parent_path(), common::LockTarget::Directory);
            if (!lock.ok()) return lock.error();
            locks.push_back(std::move(lock.value()));
        }
        const bool catalogue = catalogues.count(change.path) != 0 && change.content &&
                               parseCatalogue(*change.content).ok() && holdsCatalogue(change.path);
        if (!catalogue) {
            return tr(
                "it names {}, which is neither a file of this state root nor the catalogue of its "
                "registration",
                change.path.string());
        }
    }
    return {};
}

bool sameHolding(const Holding& left, const Holding& right) {
    return left.serial == right.serial && left.poolId == right.poolId && left.productId == right.productId &&
           left.machine == right.machine && left.organization == right.organization;
}

// How the operation changed the holders the server records.
std::vector<HolderChange> holderChanges(const Server& server) {
    std::vector<HolderChange> changes;
    std::map<std::string, const Holding*> before;
    for (const Holding& holding : server.loaded.value().holdings) before[holding.serial] = &holding;
    for (const Holding& holding : server.catalogue.holdings) {
        auto found = before.find(holding.serial);
        if (found == before.end() || !sameHolding(*found->second, holding))
            changes.push_back({holding.serial, holding});
        if (found != before.end()) before.erase(found);
    }
    for (const auto& [serial, holding] : before) changes.push_back({serial, std::nullopt});
    return changes;
}

// How the operation changed the server's consumed counts.
std::vector<ConsumedChange> consumedChanges(const Server& server) {
    std::vector<ConsumedChange> changes;
    std::map<std::pair<std::string, std::string>, int64_t> before;
    for (const Pool& pool : server.loaded.value().pools) {
        for (const PoolProduct& product : pool.products) before[{pool.id, product.id}] = product.consumed;
    }
    for (const Pool& pool : server.catalogue.pools) {
        for (const PoolProduct& product : pool.products) {
            const int64_t by = product.consumed - before[{pool.id, product.id}];
            if (by != 0) changes.push_back({pool.id, product.id, by});
        }
    }
    return changes;
}

const char* const kSystemRoot = "/var/lib/kelmo-subscription";

// Bytes of the system's random source: a token or serial of a guessable
// generator could be predicted from the ones a machine already shows.
void fillRandom(unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // getrandom only fails before the kernel's pool is ready or on a
        // kernel without it; no number is better than a guessable one.
        if (got < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
}

uint64_t randomWord() {
    unsigned char bytes[8];
    fillRandom(bytes, sizeof bytes);
    uint64_t word = 0;
    for (unsigned char byte : bytes) word = (word << 8) | byte;
    return word;
}

// A uniform number in [0, bound), bound > 0: words from the biased top of
// the range are drawn again.
uint64_t randomBelow(uint64_t bound) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        const uint64_t word = randomWord();
        if (word < limit) return word % bound;
    }
}

}  // namespace

bool isSystemRoot(const RootPaths& paths) {
    const char* chosen = std::getenv("KELMO_SUBSCRIPTION_ROOT");
    return (chosen == nullptr || *chosen == '\0') && paths.root == kSystemRoot;
}

void refreshInstalledProducts(const RootPaths& paths, MachineState& state) {
    if (auto top = hostFilesTop(isSystemRoot(paths)))
        state.installed = detectHostProducts(*top, state.recognisedProducts);
}

Outcome<std::string> unconfiguredServerUrl(const Session& session) {
    if (isSystemRoot(session.paths)) {
        return Failure{
            tr("No license server is set: register with -s https://HOST, or set server.url with config -s")};
    }
    return defaultServerUrl(session.paths);
}

namespace {

// The operations of one command (status asks for the machine, then for its
// products) read the same settings and state: each text is parsed once, and
// again only when it differs, so a file changed in between is read afresh.
struct ParsedSettings {
    std::string text;
    IniDocument document;
    std::map<SettingAddress, std::string> effective;
};

const ParsedSettings& parsedSettings(const std::string& text) {
    thread_local std::optional<ParsedSettings> last;
    if (!last || last->text != text) {
        IniDocument document = parseIni(text);
        auto effective = effectiveSettings(document);
        last = ParsedSettings{text, std::move(document), std::move(effective)};
    }
    return *last;
}

// Only a run that died leaves temporaries behind, and this one is running:
// one sweep per root and process finds them all, so a command that opens
// several sessions lists the folder once.
void sweepStaleTemporariesOnce(const fs::path& root) {
    static std::mutex mutex;
    static std::set<fs::path> swept;
    const std::lock_guard<std::mutex> guard(mutex);
    if (!swept.insert(root).second) return;
    removeStaleTemporaries(root);
}

Outcome<MachineState> parsedState(const std::string& text) {
    thread_local std::optional<std::pair<std::string, MachineState>> last;
    if (last && last->first == text) return last->second;
    auto state = parseMachineState(text);
    if (state.ok()) last.emplace(text, state.value());
    return state;
}

}  // namespace

Outcome<Session> openSession(Seeding seeding) {
    auto root = chooseStateRoot();
    if (!root.ok()) return Failure{root.error()};
    Session session;
    session.paths = rootPaths(root.value());
    session.now = static_cast<int64_t>(std::time(nullptr));
    if (auto made = openStateRoot(session.paths.root); !made.ok()) return Failure{made.error()};
    setLogFile(session.paths.log);
    auto lock = lockStateRoot(session.paths);
    if (!lock.ok()) return Failure{lock.error()};
    session.lock = std::move(lock.value());
    const RootPaths& paths = session.paths;
    std::vector<FileLock> catalogueLocks;  // held until the replay is done
    auto check = [&](const std::vector<FileChange>& changes) {
        return checkJournal(paths, changes, catalogueLocks);
    };
    if (auto recovered = recoverJournal(session.paths.journal, check); !recovered.ok())
        return Failure{recovered.error()};
    sweepStaleTemporariesOnce(session.paths.root);
    auto texts = readRootTexts(session.paths, session.now);
    if (!texts.ok()) return Failure{texts.error()};
    if (seeding == Seeding::WhenUsed) {
        session.seeds = std::move(texts.value().seeds);
    } else if (!texts.value().seeds.empty()) {
        for (const FileChange& seed : texts.value().seeds) logInfo("seeding " + seed.path.string());
        if (auto written = writeFilesTogether(texts.value().seeds); !written.ok())
            return Failure{written.error()};
    }

    const ParsedSettings& settings = parsedSettings(texts.value().settings);
    session.settings = settings.document;
    session.effectiveSettings = settings.effective;
    if (!booleanSetting(session, "logging", "file")) setLogFile({});
    // A relative top, which would follow the working directory, acts as the default.
    std::string aptRoot = session.effectiveSettings.at({"repos", "apt_root"});
    if (!checkSettingValue(*findSetting("repos", "apt_root"), aptRoot).empty()) aptRoot.clear();
    session.apt = aptTree(session.paths.root, aptRoot);

    auto state = parsedState(texts.value().state);
    if (!state.ok()) {
        return Failure{
            tr("The state file {} cannot be read: {}", session.paths.state.string(), state.error())};
    }
    session.state = std::move(state.value());
    refreshInstalledProducts(session.paths, session.state);
    if (seeding == Seeding::AtOpen) {
        // A root without a server of its own has none to seed here.
        if (auto url = configuredServerUrl(session); url.ok()) {
            if (auto seeded = seedRootCatalogue(session, url.value()); !seeded.ok())
                return Failure{seeded.error()};
        }
    }
    return session;
}

Outcome<std::string> configuredServerUrl(const Session& session) {
    if (session.state.registration) return session.state.registration->serverUrl;
    std::string url = session.effectiveSettings.at({"server", "url"});
    if (url.empty()) return unconfiguredServerUrl(session);
    if (std::string problem = checkSettingValue(*findSetting("server", "url"), url); !problem.empty()) {
        return Failure{tr("The setting {} ({})", problem, session.paths.settings.string())};
    }
    return url;
}

Outcome<Server> openServer(const Session& session, const std::string& url, ServerUse use, unsigned needs) {
    if (auto seeded = seedRootCatalogue(session, url); !seeded.ok()) return Failure{seeded.error()};
    auto token = readServerToken(session.paths);
    if (!token.ok()) return Failure{token.error()};
    return reachServer(url, use, session.effectiveSettings, token.value(), needs);
}

Outcome<Done> saveChanges(const Session& session, const MachineState& state, const Server* server,
                          std::vector<FileChange> extra) {
    std::vector<FileChange> changes;
    changes.push_back({session.paths.state, serializeMachineState(state)});
    for (FileChange& change : extra) changes.push_back(std::move(change));
    for (const FileChange& seed : session.seeds) {
        if (seed.path == session.paths.state) continue;
        // Written by an earlier change of this session already.
        auto present = fileIsPresent(seed.path);
        if (!present.ok()) return Failure{present.error()};
        if (present.value()) continue;
        logInfo("seeding " + seed.path.string());
        changes.push_back(seed);
    }
    // The catalogue comes last: a run killed after writing it has little
    // left to do, so a replay rarely finds it written and changed since.
    if (server != nullptr && server->kind == ServerKind::Catalogue) {
        changes.push_back({server->path, serializeCatalogue(server->catalogue), consumedChanges(*server),
                           holderChanges(*server)});
    }
    return commitChanges(session.paths.journal, changes);
}

int64_t integerSetting(const Session& session, const char* section, const char* key) {
    const SettingSpec* spec = findSetting(section, key);
    std::string value = session.effectiveSettings.at({section, key});
    if (!checkSettingValue(*spec, value).empty()) value = spec->defaultValue;
    return std::stoll(value);
}

bool booleanSetting(const Session& session, const char* section, const char* key) {
    bool result = false;
    if (parseBoolean(session.effectiveSettings.at({section, key}), result)) return result;
    parseBoolean(findSetting(section, key)->defaultValue, result);
    return result;
}

std::string newSerial() {
    constexpr uint64_t kLowest = 1000000000000000ULL;  // 16 digits
    return std::to_string(kLowest + randomBelow(9999999999999999ULL - kLowest + 1));
}

std::string randomHex(std::size_t bytes) {
    const char* digits = "0123456789abcdef";
    std::string random(bytes, '\0');
    fillRandom(reinterpret_cast<unsigned char*>(random.data()), random.size());
    std::string text;
    for (char c : random) {
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string newUuid() {
    std::array<unsigned char, 16> bytes{};
    fillRandom(bytes.data(), bytes.size());
    return common::uuidFromRandomBytes(bytes);
}

}  // namespace localservice
