// Opening the state root for one operation and reaching its license server.
#include "operations/session.h"

#include <cstdlib>
#include <ctime>
#include <random>

#include "storage/log.h"
#include "storage/machine_credentials.h"

namespace localservice {
namespace {

constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// Writes a file of a fresh root unless it is there already.
Outcome<Done> seedIfMissing(const fs::path& path, const std::string& content) {
    auto present = readFileIfPresent(path, kMaxStateBytes);
    if (!present.ok()) return Failure{present.error()};
    if (present.value()) return Done{};
    logInfo("seeding " + path.string());
    return writeFileAtomic(path, content);
}

Outcome<Done> seedRoot(const RootPaths& paths, int64_t now) {
    if (isSystemRoot(paths)) {
        // An installed system has no demo server: it starts unregistered,
        // with no catalogue and no products until a server gives them.
        if (auto seeded = seedIfMissing(paths.settings, defaultSettingsText()); !seeded.ok()) return seeded;
        return seedIfMissing(paths.state, serializeMachineState(MachineState{}));
    }
    if (auto seeded = seedIfMissing(paths.catalogue, serializeCatalogue(demoCatalogue(now))); !seeded.ok()) {
        return seeded;
    }
    if (auto seeded = seedIfMissing(paths.settings, defaultSettingsText()); !seeded.ok()) return seeded;
    auto state = readFileIfPresent(paths.state, kMaxStateBytes);
    if (!state.ok()) return Failure{state.error()};
    if (state.value()) return Done{};
    // The machine's products follow its default server when that can be read.
    Catalogue catalogue = demoCatalogue(now);
    if (auto text = readFileIfPresent(paths.catalogue, kMaxCatalogueBytes); text.ok() && text.value()) {
        if (auto parsed = parseCatalogue(*text.value()); parsed.ok()) catalogue = parsed.value();
    }
    logInfo("seeding " + paths.state.string());
    return writeFileAtomic(paths.state, serializeMachineState(seedMachineState(catalogue)));
}

const char* const kSystemRoot = "/var/lib/kelmo-subscription";

std::mt19937_64& randomEngine() {
    static std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

}  // namespace

bool isSystemRoot(const RootPaths& paths) {
    const char* chosen = std::getenv("KELMO_SUBSCRIPTION_ROOT");
    return (chosen == nullptr || *chosen == '\0') && paths.root == kSystemRoot;
}

Outcome<std::string> unconfiguredServerUrl(const Session& session) {
    if (isSystemRoot(session.paths)) {
        return Failure{
            "No license server is set: register with -s https://HOST, or set server.url with config -s"};
    }
    return defaultServerUrl(session.paths);
}

Outcome<Session> openSession() {
    auto root = chooseStateRoot();
    if (!root.ok()) return Failure{root.error()};
    Session session;
    session.paths = rootPaths(root.value());
    session.now = static_cast<int64_t>(std::time(nullptr));
    if (auto made = ensurePrivateDirectory(session.paths.root); !made.ok()) return Failure{made.error()};
    setLogFile(session.paths.log);
    auto lock = FileLock::acquire(session.paths.lock, false);
    if (!lock.ok()) return Failure{lock.error()};
    session.lock = std::move(lock.value());
    if (auto recovered = recoverJournal(session.paths.journal); !recovered.ok())
        return Failure{recovered.error()};
    removeStaleTemporaries(session.paths.root);
    removeStaleTemporaries(session.paths.sources);
    if (auto seeded = seedRoot(session.paths, session.now); !seeded.ok()) return Failure{seeded.error()};

    auto settingsText = readFileIfPresent(session.paths.settings, kMaxSettingsBytes);
    if (!settingsText.ok()) return Failure{settingsText.error()};
    session.settings = parseIni(settingsText.value().value_or(""));
    session.effectiveSettings = effectiveSettings(session.settings);
    if (!booleanSetting(session, "logging", "file")) setLogFile({});

    auto stateText = readFileIfPresent(session.paths.state, kMaxStateBytes);
    if (!stateText.ok())
        return Failure{"The state file " + session.paths.state.string() +
                       " cannot be read: " + stateText.error()};
    if (!stateText.value()) return Failure{"The state file " + session.paths.state.string() + " is missing"};
    auto state = parseMachineState(*stateText.value());
    if (!state.ok()) {
        return Failure{"The state file " + session.paths.state.string() +
                       " cannot be read: " + state.error()};
    }
    session.state = std::move(state.value());
    return session;
}

Outcome<std::string> configuredServerUrl(const Session& session) {
    if (session.state.registration) return session.state.registration->serverUrl;
    std::string url = session.effectiveSettings.at({"server", "url"});
    if (url.empty()) return unconfiguredServerUrl(session);
    if (std::string problem = checkSettingValue(*findSetting("server", "url"), url); !problem.empty()) {
        return Failure{"The setting " + problem + " (" + session.paths.settings.string() + ")"};
    }
    return url;
}

Outcome<Server> openServer(const Session& session, const std::string& url, bool forChange, unsigned needs) {
    auto token = readServerToken(session.paths);
    if (!token.ok()) return Failure{token.error()};
    return reachServer(url, forChange, session.effectiveSettings, token.value(), needs);
}

Outcome<Done> saveChanges(const Session& session, const MachineState& state, const Server* server,
                          std::vector<FileChange> extra) {
    std::vector<FileChange> changes;
    changes.push_back({session.paths.state, serializeMachineState(state)});
    if (server != nullptr && server->kind == ServerKind::Catalogue)
        changes.push_back({server->path, serializeCatalogue(server->catalogue)});
    for (FileChange& change : extra) changes.push_back(std::move(change));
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
    std::uniform_int_distribution<uint64_t> digits(1000000000000000ULL, 9999999999999999ULL);
    return std::to_string(digits(randomEngine()));
}

std::string randomHex(std::size_t bytes) {
    const char* digits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        auto byte = static_cast<unsigned>(randomEngine()() & 0xff);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string newUuid() {
    std::string hex = randomHex(16);
    hex[12] = '4';  // version 4, random
    hex[16] = "89ab"[randomEngine()() & 3];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

}  // namespace localservice
