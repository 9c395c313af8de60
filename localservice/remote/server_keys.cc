// Key files of the offline catalogue and of a network server.
#include "remote/server_keys.h"

#include <cerrno>
#include <cstring>

#include "formats/activation_signature.h"
#include "messages/translate.h"

namespace localservice {

fs::path catalogueSecretKeyPath(const fs::path& catalogue) {
    return catalogue.string() + ".key";
}

fs::path cataloguePublicKeyPath(const fs::path& catalogue) {
    return catalogue.string() + ".pub";
}

Outcome<common::KeyPair> catalogueKeys(const fs::path& catalogue) {
    const fs::path secret = catalogueSecretKeyPath(catalogue);
    common::KeyPair keys;
    std::error_code error;
    if (fs::exists(fs::symlink_status(secret, error))) {
        if (auto failed = common::loadKeyPair(secret.string(), keys)) return Failure{*failed};
        return keys;
    }
    keys = common::newKeyPair();
    if (auto failed = common::saveKeyPair(keys, secret.string(), cataloguePublicKeyPath(catalogue).string()))
        return Failure{*failed};
    return keys;
}

Outcome<common::PublicKey> serverPublicKey(const std::string& url, const RootPaths& paths) {
    fs::path file;
    if (url.compare(0, 7, "file://") == 0) {
        auto catalogue = cataloguePathFromUrl(url);
        if (!catalogue.ok()) return Failure{catalogue.error()};
        file = cataloguePublicKeyPath(catalogue.value());
    } else {
        file = paths.root / "server-key.pub";
    }
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) {
        return Failure{
            tr("the license server {} has no signing key on this machine ({} does not exist), so no "
               "certificate can be checked",
               url, file.string())};
    }
    common::PublicKey key{};
    if (auto failed = common::loadPublicKey(file.string(), key)) return Failure{*failed};
    return key;
}

Outcome<Done> signNewActivations(MachineState& state, const Server& server, int64_t now) {
    bool anyUnsigned = false;
    for (const Activation& activation : state.activations)
        anyUnsigned = anyUnsigned || (activation.source == "attach" && activation.certificate.empty());
    if (!anyUnsigned || !state.registration) return Done{};
    auto keys = catalogueKeys(server.path);
    if (!keys.ok()) return Failure{tr("The license server {} cannot sign: {}", server.url, keys.error())};
    for (Activation& activation : state.activations) {
        if (activation.source != "attach" || !activation.certificate.empty()) continue;
        signActivation(activation, keys.value(), state.registration->uuid, state.registration->organization,
                       now);
    }
    return Done{};
}

}  // namespace localservice
