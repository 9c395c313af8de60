// Key files of the offline catalogue and of a network server.
#include "remote/server_keys.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "formats/activation_signature.h"
#include "messages/translate.h"

namespace localservice {

fs::path catalogueSecretKeyPath(const fs::path& catalogue) {
    return catalogue.string() + ".key";
}

fs::path cataloguePublicKeyPath(const fs::path& catalogue) {
    return catalogue.string() + ".pub";
}

namespace {

constexpr std::size_t kMaxKeyFileBytes = 4096;

// The key files are reached like every file of the state root: through its
// descriptor, no link followed, written whole (0600) or not at all.
Outcome<std::optional<std::string>> readKeyFile(const fs::path& file) {
    auto text = readFileIfPresent(file, kMaxKeyFileBytes);
    if (!text.ok()) return Failure{text.error()};
    return text.value();
}

}  // namespace

Outcome<common::KeyPair> catalogueKeys(const fs::path& catalogue) {
    const fs::path secret = catalogueSecretKeyPath(catalogue);
    common::KeyPair keys;
    auto text = readKeyFile(secret);
    if (!text.ok()) return Failure{text.error()};
    if (text.value()) {
        auto failed = common::keyPairFromText(*text.value(), secret.string(), keys);
        ::explicit_bzero(text.value()->data(), text.value()->size());
        if (failed) return Failure{*failed};
        return keys;
    }
    // Without libsodium no key can be made; reading one answers why.
    if (!common::initSodium()) return Failure{*common::keyPairFromText("", secret.string(), keys)};
    keys = common::newKeyPair();
    std::string secretText = common::toBase64(keys.secretKey.data(), keys.secretKey.size()) + "\n";
    auto written = writeFileAtomic(secret, secretText);
    ::explicit_bzero(secretText.data(), secretText.size());
    if (!written.ok()) return Failure{written.error()};
    written = writeFileAtomic(cataloguePublicKeyPath(catalogue),
                              common::toBase64(keys.publicKey.data(), keys.publicKey.size()) + "\n");
    if (!written.ok()) return Failure{written.error()};
    return keys;
}

Outcome<common::PublicKey> serverPublicKey(const std::string& url, const RootPaths& paths) {
    fs::path file;
    if (url.compare(0, 7, "file://") == 0) {
        auto catalogue = cataloguePathFromUrl(url);
        if (!catalogue.ok()) return Failure{catalogue.error()};
        file = cataloguePublicKeyPath(catalogue.value());
    } else {
        file = paths.serverKey;
    }
    auto text = readKeyFile(file);
    if (!text.ok()) return Failure{text.error()};
    if (!text.value()) {
        return Failure{
            tr("the license server {} has no signing key on this machine ({} does not exist), so no "
               "certificate can be checked",
               url, file.string())};
    }
    common::PublicKey key{};
    if (auto failed = common::publicKeyFromText(*text.value(), file.string(), key)) return Failure{*failed};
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
