// The interface of libkelmo-subscription.so.0 over the local state root: one
// function per service operation. Nothing is thrown out of them: every
// failure comes back as a record with a message.
#include <exception>
#include <map>

#include "formats/activation_archive.h"
#include "formats/repositories.h"
#include "operations/activations.h"
#include "operations/products.h"
#include "operations/session.h"
#include "service/kelmo_subscription.h"
#include "storage/log.h"
#include "storage/sources_files.h"

using namespace localservice;
using namespace KelmoSubscription;
using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::ServiceStatus;
namespace Repos = InterfaceCandidates::Repos;

namespace {

// Each service operation opens a session on the local state root, works on a copy of the machine
// state, and hands that copy to saveChanges only after its checks pass, so a refusal leaves the
// stored state as it was. Every body runs inside guarded, which turns an escaping exception into
// the failure record of that operation's return type, built by a helper that logs the message.
// When an activation taken from a server is removed or added, that server is loaded with the flag
// true and passed to saveChanges with the machine state. Settings changes span calls: Set queues
// values in a process-wide map, and a later Commit writes them all. Repository operations need a
// registration and read or write sources files under the state root.
const char* const kNotRegistered = "This machine is not registered";

// Runs one operation; an exception (memory, a bug) becomes a failure record,
// logged once by the failure builder given as onError.
template <typename Record, typename Body, typename OnError>
Record guarded(const char* operation, Body body, OnError onError) {
    // The record comes straight from body; only a failure path goes through onError. For example,
    // a std::runtime_error("x") thrown in attach becomes the message "Internal error of the local
    // service in attach: x".
    try {
        return body();
    } catch (const std::exception& error) {
        return onError(std::string("Internal error of the local service in ") + operation + ": " +
                       error.what());
    } catch (...) {
        // Exceptions not derived from std::exception have no text to add, so the message stops at
        // the operation name.
        return onError(std::string("Internal error of the local service in ") + operation);
    }
}

// Gives an Error record with empty parameters. Passing it to guarded as onError means exception
// messages are logged the same way as ordinary refusals.
ClientStatus clientFailure(const std::string& message) {
    logError(message);
    return {ClientState::Error, message, {}};
}

// Only code and message are set; every other field keeps its default value.
ProductStatus productFailure(const std::string& message) {
    logError(message);
    ProductStatus record;
    record.code = ProductState::Error;
    record.message = message;
    return record;
}

// Positional order matches the success record in attach: code, product id list, message,
// parameters, with the list and parameters left empty.
AttachStatus attachFailure(const std::string& message) {
    logError(message);
    return {AttachState::Error, {}, message, {}};
}

// Code 1 marks failure; clear and healthCheck return 0 on success.
ServiceStatus serviceFailure(const std::string& message) {
    logError(message);
    return {1, message, {}};
}

// Code 1 is also what List and Validate set when the settings file has problems, though those
// still return values.
ConfigStatus configFailure(const std::string& message) {
    logError(message);
    ConfigStatus record;
    record.code = 1;
    record.message = message;
    return record;
}

// Code 1 with the message in the third position; the other members stay empty.
Repos::Status reposFailure(const std::string& message) {
    logError(message);
    return {1, {}, message, {}};
}

// One entry under the empty key holding a single error record, so a failure has the same map shape
// as a pool listing.
PoolMap poolFailure(const std::string& message) {
    return {{"", {productFailure(message)}}};  // productFailure logs it
}

// The same four keys are returned by registerClient on success and by clientStatus for a
// registered machine.
Parameters registrationParameters(const Registration& registration) {
    return {{"uuid", registration.uuid},
            {"organization", registration.organization},
            {"server_url", registration.serverUrl},
            {"user", registration.user}};
}

// The product records of removed activations, as the removal answers them.
ProductStatus removalRecord(const std::vector<Activation>& removed, const std::string& what) {
    // removed must not be empty, because front() is read; remove and removeByPool return a failure
    // for an empty result before calling this. The id, name, serial, dates and pool come from the
    // first activation only, while the message lists every one.
    ProductStatus record;
    record.code = ProductState::NotActivated;
    const Activation& first = removed.front();
    record.id = first.productId;
    record.name = first.productName;
    record.serial = first.serial;
    record.licenseStartDate = first.start;
    record.licenseEndDate = first.end;
    record.parameters["pool_id"] = first.poolId;
    // Example with what = "the activation" and one item: "Removed the activation: serial number S1
    // of product P (Name) from pool A".
    record.message = "Removed " + what + ":";
    for (const Activation& activation : removed) {
        record.message += " serial number " + activation.serial + " of product " + activation.productId +
                          (activation.productName.empty() ? "" : " (" + activation.productName + ")") +
                          " from pool " + activation.poolId + ";";
    }
    // Each loop pass ends with ';', and at least one pass runs, so this drops exactly the final
    // ';'.
    record.message.pop_back();
    return record;
}

// Removes matching activations, giving back what this machine consumed to
// its server; fails without a change when that server cannot be written.
Outcome<std::vector<Activation>> removeAndSave(Session& session,
                                               const std::function<bool(const Activation&)>& matches) {
    // Working on a copy keeps session.state unchanged unless the save below succeeds.
    MachineState state = session.state;
    bool givesBack = false;
    for (const Activation& activation : state.activations) {
        // Only matching activations with source "attach" need the server; others, such as imported
        // ones, are removed without it.
        if (matches(activation) && activation.source == "attach") givesBack = true;
    }
    std::optional<Server> server;
    // With no registration the server stays empty and removeActivations gets a null catalogue.
    if (givesBack && state.registration) {
        auto loaded = loadServer(state.registration->serverUrl, true);
        // A server that cannot be loaded stops the removal before anything changes.
        if (!loaded.ok()) return Failure{loaded.error()};
        server = std::move(loaded.value());
    }
    std::vector<Activation> removed =
        removeActivations(state, server ? &server->catalogue : nullptr, matches);
    // Nothing matched: the empty vector is returned without a write. remove and removeByPool turn
    // it into a failure; clear reports zero removed.
    if (removed.empty()) return removed;
    if (auto saved = saveChanges(session, state, server ? &*server : nullptr); !saved.ok()) {
        return Failure{saved.error()};
    }
    // session.state is replaced only after a successful save, so later code in the same call sees
    // what was written.
    session.state = std::move(state);
    return removed;
}

// isEnabled is 1 or 0 here; reposStatus and reposCommand use -1 for a repository that has no local
// entry.
Repos::Status::Info infoOf(const SourcesEntry& entry) {
    Repos::Status::Info info;
    info.url = entry.url;
    info.suite = entry.suite;
    info.components = entry.components;
    info.options = entry.options;
    info.isEnabled = entry.enabled ? 1 : 0;
    return info;
}

// Later code in the repository operations reads state.registration through this session without
// checking it again, which relies on this test.
Outcome<Session> registeredSession() {
    auto session = openSession();
    if (!session.ok()) return session;
    if (!session.value().state.registration) {
        return Failure{std::string(kNotRegistered) +
                       "; the subscription's repositories come with a registration"};
    }
    return session;
}

// Pending settings: the tool sends Set once per item, then one Commit, in
// the same process.
std::map<SettingAddress, std::string>& pendingSettings() {
    // A function-local static, shared by every config call in the process. Setting the same
    // address again overwrites the queued value, and the map is cleared only after a successful
    // Commit, so a failed Commit keeps everything queued.
    static std::map<SettingAddress, std::string> pending;
    return pending;
}

// For example, {"server", "url"} becomes "server.url".
std::string settingName(const SettingAddress& address) {
    return address.first + "." + address.second;
}

}  // namespace

namespace KelmoSubscription {

ClientStatus registerClient(const std::string& user, const std::string& password,
                            const std::string& serverUrl, const std::string& organization, bool force) {
    return guarded<ClientStatus>(
        "registerClient",
        [&]() -> ClientStatus {
            // The registration check comes before the user name check, so an already registered
            // machine without force is refused even when the user name is empty.
            auto session = openSession();
            if (!session.ok()) return clientFailure(session.error());
            MachineState state = session.value().state;
            if (state.registration && !force) {
                return clientFailure("This machine is already registered to " +
                                     state.registration->serverUrl + " as " + state.registration->uuid +
                                     "; register with force to replace it");
            }
            if (user.empty()) return clientFailure("A user name is needed to register");
            std::string url = serverUrl;
            // URL choice: the argument if given, otherwise the server.url setting, otherwise
            // defaultServerUrl for the session's paths.
            if (url.empty()) {
                // The machine's old server does not choose the new one.
                std::string setting = session.value().effectiveSettings.at({"server", "url"});
                url = setting.empty() ? defaultServerUrl(session.value().paths) : setting;
            }
            // The new server is loaded with false; only the old server below is loaded with true
            // and passed to saveChanges.
            auto server = loadServer(url, false);
            if (!server.ok()) return clientFailure(server.error());
            const User* account = nullptr;
            // No break: if several users share a name, the last one in the catalogue is checked.
            for (const User& candidate : server.value().catalogue.users) {
                if (candidate.name == user) account = &candidate;
            }
            // An unknown user and a wrong password get the same message; only the info log names
            // the user.
            if (account == nullptr || account->password != password) {
                logInfo("registration refused for the user " + user);
                return clientFailure("Wrong user name or password");
            }
            // Organization choice: the argument, otherwise the server.organization setting. An
            // empty result accepts whatever organization the account has.
            std::string wanted = organization.empty()
                                     ? session.value().effectiveSettings.at({"server", "organization"})
                                     : organization;
            if (!wanted.empty() && wanted != account->organization) {
                return clientFailure("The user " + user + " is not a member of the organization " + wanted);
            }
            std::string note;
            std::optional<Server> oldServer;
            // If the old server cannot be loaded, registration still goes on. Its activations are
            // removed with a null catalogue, and the reason is appended to the success message.
            if (state.registration) {
                // Re-registering gives the old registration's activations back.
                auto old = loadServer(state.registration->serverUrl, true);
                if (old.ok()) {
                    oldServer = std::move(old.value());
                } else {
                    note =
                        "; the activations of the old registration could not be given back: " + old.error();
                    logError(old.error());
                }
                // Only activations with source "attach" are removed; others, such as imported
                // ones, stay with the new registration.
                removeActivations(state, oldServer ? &oldServer->catalogue : nullptr,
                                  [](const Activation& a) { return a.source == "attach"; });
            }
            Registration registration;
            registration.uuid = newUuid();
            registration.serverUrl = url;
            // The stored organization is always the account's own, even when the argument was
            // empty.
            registration.organization = account->organization;
            registration.user = user;
            registration.registered = session.value().now;
            state.registration = registration;
            // The old server is saved together with the state so that what was given back is
            // recorded in the same call. With no old registration, nullptr is passed.
            if (auto saved = saveChanges(session.value(), state, oldServer ? &*oldServer : nullptr);
                !saved.ok()) {
                return clientFailure(saved.error());
            }
            logInfo("registered as " + registration.uuid + " to " + url + " in the organization " +
                    registration.organization);
            // Example message: "Registered to NAME in the organization ORG", followed by the note
            // when the old activations could not be given back.
            return {ClientState::Registered,
                    "Registered to " + server.value().catalogue.server.name + " in the organization " +
                        registration.organization + note,
                    registrationParameters(registration)};
        },
        clientFailure);
}

ClientStatus unregisterClient(const std::string& serverUrl) {
    return guarded<ClientStatus>(
        "unregisterClient",
        [&]() -> ClientStatus {
            auto session = openSession();
            if (!session.ok()) return clientFailure(session.error());
            MachineState state = session.value().state;
            if (!state.registration) return clientFailure(kNotRegistered);
            // An empty serverUrl skips this check; a non-empty one must match the registered URL
            // exactly.
            if (!serverUrl.empty() && serverUrl != state.registration->serverUrl) {
                return clientFailure("This machine is registered to " + state.registration->serverUrl +
                                     ", not to " + serverUrl);
            }
            // Unlike re-registration, a server that cannot be loaded here stops the call, and the
            // registration is kept.
            auto server = loadServer(state.registration->serverUrl, true);
            if (!server.ok()) return clientFailure(server.error());
            std::vector<Activation> removed =
                removeActivations(state, &server.value().catalogue, [](const Activation&) { return true; });
            std::string uuid = state.registration->uuid;
            state.registration.reset();
            // The certificate path is passed to the same save paired with std::nullopt, so it is
            // handled in the write that drops the registration.
            if (auto saved = saveChanges(session.value(), state, &server.value(),
                                         {{session.value().paths.certificate, std::nullopt}});
                !saved.ok()) {
                return clientFailure(saved.error());
            }
            // The count covers every removed activation, not only those with source "attach".
            logInfo("unregistered " + uuid + "; " + std::to_string(removed.size()) +
                    " activations given back");
            return {ClientState::NotRegistered,
                    "Unregistered " + uuid + " from " + server.value().catalogue.server.name + "; " +
                        std::to_string(removed.size()) + " activations given back",
                    {}};
        },
        clientFailure);
}

ClientStatus clientStatus() {
    return guarded<ClientStatus>(
        "clientStatus",
        []() -> ClientStatus {
            auto session = openSession();
            if (!session.ok()) return clientFailure(session.error());
            const auto& registration = session.value().state.registration;
            // Being unregistered is a normal answer, not a failure, so nothing is logged.
            if (!registration) return {ClientState::NotRegistered, kNotRegistered, {}};
            return {ClientState::Registered, "", registrationParameters(*registration)};
        },
        clientFailure);
}

AttachStatus attach(const std::string& poolId) {
    return guarded<AttachStatus>(
        "attach",
        [&]() -> AttachStatus {
            auto session = openSession();
            if (!session.ok()) return attachFailure(session.error());
            MachineState state = session.value().state;
            if (!state.registration) return attachFailure(kNotRegistered);
            auto server = loadServer(state.registration->serverUrl, true);
            if (!server.ok()) return attachFailure(server.error());
            // attachPool changes the state copy and the loaded catalogue in memory, drawing
            // serials from newSerial. A refusal returns its own message, and nothing is saved.
            AttachResult result =
                attachPool(state, server.value().catalogue, poolId, session.value().now, newSerial);
            if (!result.attached) return attachFailure(result.message);
            // The server is saved with the state so its catalogue reflects the new activation.
            if (auto saved = saveChanges(session.value(), state, &server.value()); !saved.ok()) {
                return attachFailure(saved.error());
            }
            logInfo("attached pool " + poolId);
            return {AttachState::Attached, result.productIds, "", {{"pool_id", poolId}}};
        },
        attachFailure);
}

AutoAttachStatus autoAttach() {
    // Failures use the NotAllActivated code with the message and empty results, and they are
    // logged like the other builders.
    auto failure = [](const std::string& message) -> AutoAttachStatus {
        logError(message);
        return {AutoAttachState::NotAllActivated, {}, message, {}};
    };
    return guarded<AutoAttachStatus>(
        "autoAttach",
        [&]() -> AutoAttachStatus {
            auto session = openSession();
            if (!session.ok()) return failure(session.error());
            MachineState state = session.value().state;
            if (!state.registration) return failure(kNotRegistered);
            // Returned before the server is loaded, and not logged.
            if (state.installed.empty()) {
                return {AutoAttachState::NoInstalledProducts, {}, "There are no installed products", {}};
            }
            auto server = loadServer(state.registration->serverUrl, true);
            if (!server.ok()) return failure(server.error());
            int64_t now = session.value().now;
            AutoAttachStatus status;
            for (const InstalledProduct& product : state.installed) {
                // Products that are already activated at the session time are skipped, including
                // those activated by an earlier pass of this loop.
                if (isActivated(state, product.id, now)) continue;
                for (const Pool& pool : server.value().catalogue.pools) {
                    bool offers = false;
                    // A pool qualifies when any of its products has the installed product's id.
                    for (const PoolProduct& offered : pool.products)
                        offers = offers || offered.id == product.id;
                    if (!offers) continue;
                    std::string poolId = pool.id;  // the catalogue changes below
                    AttachResult result = attachPool(state, server.value().catalogue, poolId, now, newSerial);
                    // A pool that refuses is passed over for the next offering pool; after the
                    // first success the break limits each product to one pool.
                    if (!result.attached) continue;
                    status.attachResults.push_back(
                        {AttachState::Attached, result.productIds, "", {{"pool_id", poolId}}});
                    break;
                }
            }
            std::string missing;
            // Recomputed after the attaches and joined with ", ", for example "a, b" when two
            // products are still not activated.
            for (const InstalledProduct& product : state.installed) {
                if (!isActivated(state, product.id, now))
                    missing += (missing.empty() ? "" : ", ") + product.id;
            }
            // Nothing is written when no pool was attached.
            if (!status.attachResults.empty()) {
                if (auto saved = saveChanges(session.value(), state, &server.value()); !saved.ok())
                    return failure(saved.error());
            }
            // AllActivated is also the answer when every product was already active and nothing
            // was attached. Missing products with no attach give NoAvailablePools; otherwise the
            // result is partial.
            if (missing.empty()) {
                status.code = AutoAttachState::AllActivated;
                status.message = "All installed products are activated";
            } else if (status.attachResults.empty()) {
                status.code = AutoAttachState::NoAvailablePools;
                status.message = "No pool with free activations for the products " + missing;
            } else {
                status.code = AutoAttachState::NotAllActivated;
                status.message = "Not activated: " + missing;
            }
            return status;
        },
        failure);
}

ProductStatus remove(const std::string& serial) {
    return guarded<ProductStatus>(
        "remove",
        [&]() -> ProductStatus {
            auto session = openSession();
            if (!session.ok()) return productFailure(session.error());
            // The serial must match exactly. A match with source "attach" causes the registered
            // server to be loaded and saved as well.
            auto removed =
                removeAndSave(session.value(), [&](const Activation& a) { return a.serial == serial; });
            if (!removed.ok()) return productFailure(removed.error());
            if (removed.value().empty())
                return productFailure("There is no activation with the serial number " + serial);
            logInfo("removed the activation " + serial);
            return removalRecord(removed.value(), "the activation");
        },
        productFailure);
}

PoolMap pools(bool available) {
    return guarded<PoolMap>(
        "pools",
        [&]() -> PoolMap {
            auto session = openSession();
            if (!session.ok()) return poolFailure(session.error());
            // Only the available view needs a registration; the full listing works without one.
            if (available && !session.value().state.registration) {
                return poolFailure(std::string(kNotRegistered) +
                                   "; the server's pools come with a registration");
            }
            // The server comes from configuredServerUrl rather than from the registration record.
            auto url = configuredServerUrl(session.value());
            if (!url.ok()) return poolFailure(url.error());
            auto server = loadServer(url.value(), false);
            if (!server.ok()) return poolFailure(server.error());
            return poolsView(session.value().state, server.value().catalogue, available, session.value().now);
        },
        poolFailure);
}

ProductStatus productStatus(const std::string& productId) {
    return guarded<ProductStatus>(
        "productStatus",
        [&]() -> ProductStatus {
            auto session = openSession();
            if (!session.ok()) return productFailure(session.error());
            // Like pools, this reads the server from configuredServerUrl and needs no
            // registration.
            auto url = configuredServerUrl(session.value());
            if (!url.ok()) return productFailure(url.error());
            auto server = loadServer(url.value(), false);
            if (!server.ok()) return productFailure(server.error());
            return productView(session.value().state, server.value().catalogue, productId,
                               session.value().now);
        },
        productFailure);
}

bool exportData(const std::string& path, const std::set<std::string>& productIds) {
    // The onError lambda ignores the message, so an exception here becomes a plain false.
    return guarded<bool>(
        "exportData",
        [&]() -> bool {
            auto session = openSession();
            if (!session.ok()) {
                logError(session.error());
                return false;
            }
            std::vector<Activation> chosen;
            for (const Activation& activation : session.value().state.activations) {
                // An empty productIds set selects every activation on the machine.
                if (productIds.empty() || productIds.count(activation.productId) != 0)
                    chosen.push_back(activation);
            }
            // Every requested id needs at least one activation. For example, asking for {"a", "b"}
            // with only "a" held fails and names b.
            for (const std::string& id : productIds) {
                bool held = false;
                for (const Activation& activation : chosen) held = held || activation.productId == id;
                if (!held) {
                    logError("Export to " + path + " failed: product " + id +
                             " has no activation on this machine");
                    return false;
                }
            }
            // Reached only with an empty productIds set and no activations at all.
            if (chosen.empty()) {
                logError("Export to " + path + " failed: there are no activations to export");
                return false;
            }
            // The session time goes to the writer along with the chosen activations.
            auto written = writeActivationArchive(path, chosen, session.value().now);
            if (!written.ok()) {
                logError("Export to " + path + " failed: " + written.error());
                return false;
            }
            logInfo("exported " + std::to_string(chosen.size()) + " activations to " + path);
            return true;
        },
        [](const std::string&) { return false; });
}

ProductList import(const std::string& path) {
    // A failure is a list holding one logged error record.
    auto failure = [](const std::string& message) -> ProductList { return {productFailure(message)}; };
    return guarded<ProductList>(
        "import",
        [&]() -> ProductList {
            auto session = openSession();
            if (!session.ok()) return failure(session.error());
            ArchiveLimits limits;
            // Both limits come from the import section of the settings and are cast to std::size_t
            // for the reader.
            limits.maxEntries =
                static_cast<std::size_t>(integerSetting(session.value(), "import", "max_entries"));
            limits.maxBytes =
                static_cast<std::size_t>(integerSetting(session.value(), "import", "max_bytes"));
            auto activations = readActivationArchive(path, limits);
            if (!activations.ok()) return failure(activations.error());
            MachineState state = session.value().state;
            // state.activations grows inside this loop, so a serial repeated within the archive is
            // also added only once.
            for (const Activation& activation : activations.value()) {
                bool present = false;
                for (const Activation& held : state.activations)
                    present = present || held.serial == activation.serial;
                if (!present) state.activations.push_back(activation);
            }
            // nullptr is passed because an import changes no server. The state is saved before the
            // catalogue is read, so an unreadable server cannot undo the import.
            if (auto saved = saveChanges(session.value(), state, nullptr); !saved.ok())
                return failure(saved.error());
            // Names and counts come from the server when it can be read.
            std::optional<Catalogue> catalogue;
            // A failing URL or server is not an error here; the records are then built without a
            // catalogue.
            if (auto url = configuredServerUrl(session.value()); url.ok()) {
                if (auto server = loadServer(url.value(), false); server.ok())
                    catalogue = server.value().catalogue;
            }
            ProductList records;
            // A record is built for every archive entry, including entries skipped above because
            // their serial was already held.
            for (const Activation& activation : activations.value()) {
                ProductStatus record =
                    activationView(activation, catalogue ? &*catalogue : nullptr, session.value().now);
                // The activation stays stored, but its record reports NotInstalled with this
                // message.
                if (!isInstalled(state, activation.productId)) {
                    record.code = ProductState::NotInstalled;
                    record.message = "Product " + activation.productId + " is not installed on this machine";
                }
                records.push_back(std::move(record));
            }
            logInfo("imported " + std::to_string(records.size()) + " activations from " + path);
            return records;
        },
        failure);
}

namespace Keos {

ProductStatus productStatus() {
    return guarded<ProductStatus>(
        "Keos::productStatus",
        []() -> ProductStatus {
            auto session = openSession();
            if (!session.ok()) return productFailure(session.error());
            auto url = configuredServerUrl(session.value());
            if (!url.ok()) return productFailure(url.error());
            auto server = loadServer(url.value(), false);
            if (!server.ok()) return productFailure(server.error());
            const Catalogue& catalogue = server.value().catalogue;
            // The product asked about is the catalogue's osProduct, so no id argument is needed.
            return productView(session.value().state, catalogue, catalogue.osProduct.id, session.value().now);
        },
        productFailure);
}

}  // namespace Keos
}  // namespace KelmoSubscription

namespace InterfaceCandidates {

ConfigStatus config(ConfigStatus::Command command, const ConfigStatus::Address& address,
                    const std::string& value) {
    return guarded<ConfigStatus>(
        "config",
        [&]() -> ConfigStatus {
            ConfigStatus record;
            // Set checks the setting and its value without opening a session, and only queues the
            // value; the file changes at Commit.
            if (command == ConfigStatus::Set) {
                const SettingSpec* spec = findSetting(address.first, address.second);
                if (spec == nullptr) return configFailure("Unknown setting " + settingName(address));
                if (std::string problem = checkSettingValue(*spec, value); !problem.empty()) {
                    return configFailure(problem);
                }
                pendingSettings()[address] = value;
                record.values[address] = value;
                return record;
            }
            // Unknown commands are refused before any session is opened.
            if (command != ConfigStatus::Get && command != ConfigStatus::Commit &&
                command != ConfigStatus::List && command != ConfigStatus::Validate) {
                return configFailure("Unknown settings command " + std::to_string(command));
            }
            auto session = openSession();
            if (!session.ok()) return configFailure(session.error());
            const Session& s = session.value();
            std::string file = s.paths.settings.string();
            switch (command) {
                case ConfigStatus::Get: {
                    // Get accepts only known settings and answers with the effective value, which
                    // is also put in values.
                    if (findSetting(address.first, address.second) == nullptr) {
                        return configFailure("Unknown setting " + settingName(address));
                    }
                    record.value = s.effectiveSettings.at(address);
                    record.values[address] = record.value;
                    return record;
                }
                case ConfigStatus::List: {
                    // List returns the effective values even when the file has syntax errors,
                    // setting code 1 with a pointer to the command that shows them.
                    record.values = s.effectiveSettings;
                    if (!s.settings.syntaxErrors.empty()) {
                        record.code = 1;
                        record.message = "The settings file " + file + " has errors; see \"config -a\"";
                    }
                    return record;
                }
                case ConfigStatus::Validate: {
                    // Validate answers with the raw file entries, not the effective values. Each
                    // problem becomes one line such as "FILE:3: message".
                    for (const IniEntry& entry : s.settings.entries)
                        record.values[{entry.section, entry.key}] = entry.value;
                    std::vector<IniProblem> problems = validateSettings(s.settings);
                    if (problems.empty()) {
                        record.message = "The settings file " + file + " is valid";
                        return record;
                    }
                    record.code = 1;
                    for (const IniProblem& problem : problems) {
                        record.message += (record.message.empty() ? "" : "\n") + file + ":" +
                                          std::to_string(problem.line) + ": " + problem.message;
                    }
                    return record;
                }
                // Only Commit is left after the check above, so it falls through to the code
                // below.
                default: break;
            }
            // Commit: every pending value in one write that changes only their lines.
            std::map<SettingAddress, std::string>& pending = pendingSettings();
            // With nothing queued, the answer is a success and no write happens.
            if (pending.empty()) {
                record.message = "There are no changed settings to write";
                return record;
            }
            // A file with syntax errors is not rewritten, and the queued values stay for a later
            // Commit.
            if (!s.settings.syntaxErrors.empty()) {
                const IniProblem& first = s.settings.syntaxErrors.front();
                return configFailure("The settings file " + file + " is not changed: line " +
                                     std::to_string(first.line) + ": " + first.message);
            }
            // The file is read up to 1 << 20 = 1048576 bytes. A missing file reads as an empty
            // optional, and the changes are applied to empty text.
            auto text = readFileIfPresent(s.paths.settings, std::size_t{1} << 20);
            if (!text.ok()) return configFailure(text.error());
            std::string updated = applyIniChanges(text.value().value_or(""), pending);
            if (auto written = writeFileAtomic(s.paths.settings, updated); !written.ok()) {
                return configFailure(written.error());
            }
            // The queued values are returned and cleared only after the write has succeeded.
            record.values = pending;
            pending.clear();
            logInfo("settings written to " + file);
            return record;
        },
        configFailure);
}

ServiceStatus clear() {
    return guarded<ServiceStatus>(
        "clear",
        []() -> ServiceStatus {
            auto session = openSession();
            if (!session.ok()) return serviceFailure(session.error());
            // Every activation matches, so any with source "attach" on a registered machine need
            // the server. Removing none is still a success: "Removed 0 activations".
            auto removed = removeAndSave(session.value(), [](const Activation&) { return true; });
            if (!removed.ok()) return serviceFailure(removed.error());
            logInfo("removed " + std::to_string(removed.value().size()) + " activations");
            return {0,
                    "Removed " + std::to_string(removed.value().size()) + " activations",
                    {{"removed", std::to_string(removed.value().size())}}};
        },
        serviceFailure);
}

ServiceStatus healthCheck() {
    return guarded<ServiceStatus>(
        "healthCheck",
        []() -> ServiceStatus {
            auto session = openSession();
            if (!session.ok()) return serviceFailure(session.error());
            auto url = configuredServerUrl(session.value());
            if (!url.ok()) return serviceFailure(url.error());
            auto server = loadServer(url.value(), false);
            if (!server.ok()) return serviceFailure(server.error());
            const ServerInfo& info = server.value().catalogue.server;
            // A start time after now gives 0 rather than a negative number; for example, now 100
            // and started 160 give 0.
            int64_t uptime = std::max<int64_t>(0, session.value().now - info.started);
            // The upper bound is 2147483647 seconds.
            uptime = std::min<int64_t>(uptime, INT32_MAX);
            return {0,
                    "",
                    {{"server_name", info.name},
                     {"version", info.version},
                     {"api_version", info.apiVersion},
                     {"uptime", std::to_string(uptime)},
                     {"server_url", url.value()}}};
        },
        serviceFailure);
}

KelmoSubscription::ProductStatus removeByPool(const std::string& poolId) {
    return guarded<ProductStatus>(
        "removeByPool",
        [&]() -> ProductStatus {
            auto session = openSession();
            if (!session.ok()) return productFailure(session.error());
            // Every activation from the pool matches; the record takes its fields from the first
            // one and lists them all in its message.
            auto removed =
                removeAndSave(session.value(), [&](const Activation& a) { return a.poolId == poolId; });
            if (!removed.ok()) return productFailure(removed.error());
            if (removed.value().empty())
                return productFailure("There is no activation from the pool " + poolId);
            logInfo("removed the activations of pool " + poolId);
            return removalRecord(removed.value(), "the activations of pool " + poolId);
        },
        productFailure);
}

Repos::Status reposStatus(Repos::RepoListTypes listType) {
    return guarded<Repos::Status>(
        "reposStatus",
        [&]() -> Repos::Status {
            // A registration is required for every list type, and the local sources are read
            // before the type is examined.
            auto session = registeredSession();
            if (!session.ok()) return reposFailure(session.error());
            auto local = listSourcesFiles(session.value().paths.sources);
            if (!local.ok()) return reposFailure(local.error());
            Repos::Status status;
            // Available lists the registered server's repositories by name. isEnabled is -1 when
            // no local entry has that name, otherwise 1 or 0.
            if (listType == Repos::Available) {
                auto server = loadServer(session.value().state.registration->serverUrl, false);
                if (!server.ok()) return reposFailure(server.error());
                for (const Repository& repository : server.value().catalogue.repositories) {
                    Repos::Status::Info info;
                    info.url = repository.url;
                    info.suite = repository.suite;
                    info.components = repository.components;
                    info.options = repository.options;
                    auto found = local.value().find(repository.name);
                    info.isEnabled = found == local.value().end() ? -1 : (found->second.enabled ? 1 : 0);
                    status.repos[repository.name] = info;
                }
                return status;
            }
            // Unknown list types are refused only after the local sources have been read, so an
            // error reading them takes precedence.
            if (listType != Repos::Local && listType != Repos::Enabled && listType != Repos::Disabled) {
                return reposFailure("Unknown repository list " + std::to_string(listType));
            }
            for (const auto& [name, entry] : local.value()) {
                if (listType == Repos::Enabled && !entry.enabled) continue;
                if (listType == Repos::Disabled && entry.enabled) continue;
                status.repos[name] = infoOf(entry);
            }
            return status;
        },
        reposFailure);
}

Repos::Status reposCommand(const std::string& name, Repos::Command command) {
    // A refusal still names the repository, as the one entry of repos.
    auto reposFailure = [&](const std::string& message) {
        Repos::Status status = ::reposFailure(message);
        Repos::Status::Info unknown;
        unknown.isEnabled = -1;
        status.repos[name] = unknown;
        return status;
    };
    return guarded<Repos::Status>(
        "reposCommand",
        [&]() -> Repos::Status {
            auto session = registeredSession();
            if (!session.ok()) return reposFailure(session.error());
            // A missing registration is reported before an unknown command.
            if (command != Repos::Enable && command != Repos::Disable) {
                return reposFailure("Unknown repository command " + std::to_string(command));
            }
            bool enable = command == Repos::Enable;
            // The name becomes part of the file path below, so it is checked first.
            if (!isRepositoryName(name)) return reposFailure("There is no repository named \"" + name + "\"");
            const RootPaths& paths = session.value().paths;
            fs::path file = paths.sources / (name + ".sources");
            // An empty optional means the file does not exist; a read error fails the call.
            auto current = readFileIfPresent(file, kMaxSourcesBytes);
            if (!current.ok()) return reposFailure(current.error());
            std::string text;
            if (current.value()) {
                // An existing file must parse before setSourcesEnabled rewrites its text.
                if (auto parsed = parseSourcesFile(*current.value()); !parsed.ok()) {
                    return reposFailure("The sources file " + file.string() +
                                        " cannot be read: " + parsed.error());
                }
                text = setSourcesEnabled(*current.value(), enable);
            } else {
                // With no local file, the repository must be offered by the server. Disabling it
                // is refused, and enabling renders a new file from the offer with the flag true.
                auto server = loadServer(session.value().state.registration->serverUrl, false);
                if (!server.ok()) return reposFailure(server.error());
                const Repository* offered = findRepository(server.value().catalogue, name);
                if (offered == nullptr)
                    return reposFailure("The subscription offers no repository named " + name);
                if (!enable)
                    return reposFailure("The repository " + name + " is not in the local configuration");
                text = renderSourcesFile(*offered, true);
            }
            // The directory is made before the write, for the case of the first sources file.
            if (auto made = ensurePrivateDirectory(paths.sources); !made.ok())
                return reposFailure(made.error());
            if (auto written = writeFileAtomic(file, text); !written.ok())
                return reposFailure(written.error());
            // The written text is parsed again to report the resulting state. A parse failure here
            // is reported after the file has already been written.
            auto entry = parseSourcesFile(text);
            if (!entry.ok())
                return reposFailure("The sources file " + file.string() +
                                    " cannot be read: " + entry.error());
            logInfo(std::string(enable ? "enabled" : "disabled") + " the repository " + name + " in " +
                    file.string());
            Repos::Status status;
            status.repos[name] = infoOf(entry.value());
            status.parameters["file"] = file.string();
            return status;
        },
        reposFailure);
}

Repos::Status reposGetCertificate() {
    return guarded<Repos::Status>(
        "reposGetCertificate",
        []() -> Repos::Status {
            auto session = registeredSession();
            if (!session.ok()) return reposFailure(session.error());
            const Session& s = session.value();
            // registeredSession has already checked that a registration is present.
            const Registration& registration = *s.state.registration;
            std::string certificate =
                "# Repository access certificate of kelmo-subscription; keep it private.\n";
            certificate += "Client-UUID: " + registration.uuid + "\n";
            certificate += "Organization: " + registration.organization + "\n";
            certificate += "Server: " + registration.serverUrl + "\n";
            certificate += "Issued: " + std::to_string(s.now) + "\n";
            // Each call makes a new token and replaces the whole certificate file.
            certificate += "Token: " + randomHex(32) + "\n";
            if (auto written = writeFileAtomic(s.paths.certificate, certificate); !written.ok()) {
                return reposFailure(written.error());
            }
            // After the write, every local repository is listed along with the certificate path.
            auto local = listSourcesFiles(s.paths.sources);
            if (!local.ok()) return reposFailure(local.error());
            Repos::Status status;
            for (const auto& [name, entry] : local.value()) status.repos[name] = infoOf(entry);
            status.parameters["certificate"] = s.paths.certificate.string();
            logInfo("wrote the repository access certificate " + s.paths.certificate.string());
            return status;
        },
        reposFailure);
}

// Passes the flag straight to setVerboseLogging; no session is opened.
void logVerbose(bool enable) {
    setVerboseLogging(enable);
}

}  // namespace InterfaceCandidates
