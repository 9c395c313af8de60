// Key files of the offline catalogue and of a network server.
#include "remote/server_keys.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "common/activation_certificate.h"
#include "formats/activation_signature.h"
#include "messages/translate.h"
#include "storage/machine_credentials.h"

namespace localservice {

// The secret key's path is the catalogue's whole path with ".key" appended, not a replaced
// extension: /srv/catalogue.json gives /srv/catalogue.json.key.
fs::path catalogueSecretKeyPath(const fs::path& catalogue) {
    return catalogue.string() + ".key";
}

// Same rule as the secret key with ".pub", so both files sit beside the catalogue under its full
// name.
fs::path cataloguePublicKeyPath(const fs::path& catalogue) {
    return catalogue.string() + ".pub";
}

namespace {

// Cap in bytes passed to readFileIfPresent for every key file this file reads.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// The key files are reached like every file of the state root: through its
// descriptor, no link followed, written whole (0600) or not at all.
Outcome<std::optional<std::string>> readKeyFile(const fs::path& file) {
    // A missing file is not a failure but an empty optional, so callers can tell "no key yet" from
    // "key unreadable".
    auto text = readFileIfPresent(file, kMaxKeyFileBytes);
    if (!text.ok()) return Failure{text.error()};
    return text.value();
}

}  // namespace

// Reads the catalogue's secret key file when present; only when it is absent is a new pair made
// and both files written.
Outcome<common::KeyPair> catalogueKeys(const fs::path& catalogue) {
    const fs::path secret = catalogueSecretKeyPath(catalogue);
    common::KeyPair keys;
    auto text = readKeyFile(secret);
    if (!text.ok()) return Failure{text.error()};
    if (text.value()) {
        // keyPairFromText answers a failure message or nothing; the secret text is wiped right
        // after parsing, whether or not parsing failed.
        auto failed = common::keyPairFromText(*text.value(), secret.string(), keys);
        ::explicit_bzero(text.value()->data(), text.value()->size());
        if (failed) return Failure{*failed};
        return keys;
    }
    // Without libsodium no key can be made; reading one answers why.
    if (!common::initSodium()) return Failure{*common::keyPairFromText("", secret.string(), keys)};
    // The secret key file is written before the public one, and either write failing returns its
    // error.
    keys = common::newKeyPair();
    // Base64 of the secret key plus a newline; this copy is wiped once written.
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
    // An absent key file becomes a failure naming both the URL and the path looked at.
    if (!text.value()) {
        return Failure{
            tr("the license server {} has no signing key on this machine ({} does not exist), so no "
               "certificate can be checked",
               url, file.string())};
    }
    // publicKeyFromText answers a failure message when the text is not a usable key; that message
    // is returned as is.
    common::PublicKey key{};
    if (auto failed = common::publicKeyFromText(*text.value(), file.string(), key)) return Failure{*failed};
    return key;
}

namespace {

// The server-key answer body is refused before parsing when larger than 64 KiB.
constexpr std::size_t kMaxKeyDocumentBytes = 64 * 1024;
// Bounds the previous keys taken from the stored file and from the server's document.
constexpr std::size_t kMaxPreviousKeys = 100;

// Formats seconds as UTC in ISO 8601, e.g. 0 gives "1970-01-01T00:00:00Z"; if gmtime_r fails, the
// plain number is shown instead.
std::string utcTime(int64_t seconds) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (gmtime_r(&time, &utc) == nullptr) return std::to_string(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Any text that does not parse as a public key yields nullopt, so callers simply skip it.
std::optional<TrustedKey> trustedKey(const std::string& base64, int64_t validUntil) {
    TrustedKey trusted;
    if (common::publicKeyFromText(base64, "", trusted.key)) return std::nullopt;
    // The id is the key's own, whatever a document claims.
    trusted.keyId = common::keyId(trusted.key);
    trusted.validUntil = validUntil;
    return trusted;
}

// server-keys-previous: one "BASE64 VALID_UNTIL" line per previous key.
std::vector<TrustedKey> readPreviousKeys(const std::string& text) {
    std::vector<TrustedKey> keys;
    std::istringstream lines(text);
    std::string base64;
    int64_t validUntil = 0;
    // Tokens are read in pairs; the first pair whose time is not an integer ends reading, and
    // reading also stops at 100 keys. Keys with a time of 0 or less are dropped, since 0 marks the
    // current key.
    while (keys.size() < kMaxPreviousKeys && lines >> base64 >> validUntil) {
        if (auto key = trustedKey(base64, validUntil); key && validUntil > 0) keys.push_back(*key);
    }
    return keys;
}

// The current key and the previous ones of the server's key document; a
// document without a usable current key is refused whole.
Outcome<std::vector<TrustedKey>> keysOfDocument(const std::string& body, const std::string& url) {
    auto refused = [&url] {
        return Failure{tr("The license server {} answered no usable signing key", url)};
    };
    // Parsing with exceptions off: a malformed body gives a discarded value, which is not an
    // object and so is refused.
    nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object() || !document.contains("public_key") || !document["public_key"].is_string())
        return refused();
    auto current = trustedKey(document["public_key"].get<std::string>(), 0);
    if (!current) return refused();
    // The current key goes first with validUntil 0, so it never expires in keyForCertificate.
    std::vector<TrustedKey> keys{*current};
    auto previous = document.find("previous");
    // A missing or non-array "previous" is not an error: only the current key is kept.
    if (previous == document.end() || !previous->is_array()) return keys;
    for (const nlohmann::json& entry : *previous) {
        // The current key counts in size, so the check above 100 keeps at most 100 previous keys.
        if (keys.size() > kMaxPreviousKeys) break;
        // Entries of the wrong shape are skipped one by one rather than refusing the document.
        if (!entry.is_object() || !entry.contains("public_key") || !entry["public_key"].is_string() ||
            !entry.contains("valid_until") || !entry["valid_until"].is_number_integer())
            continue;
        auto key = trustedKey(entry["public_key"].get<std::string>(), entry["valid_until"].get<int64_t>());
        // A previous entry that repeats the current key, or has no positive end time, is dropped.
        if (key && key->validUntil > 0 && key->keyId != current->keyId) keys.push_back(*key);
    }
    return keys;
}

}  // namespace

Outcome<std::vector<TrustedKey>> knownServerKeys(const std::string& url, const RootPaths& paths) {
    auto current = serverPublicKey(url, paths);
    if (!current.ok()) return Failure{current.error()};
    // The stored key always comes first, with validUntil 0; a catalogue has no previous keys.
    std::vector<TrustedKey> keys{{current.value(), common::keyId(current.value()), 0}};
    if (url.compare(0, 7, "file://") == 0) return keys;
    // Without a server-keys-previous file only the current key is known.
    auto text = readKeyFile(previousServerKeysPath(paths));
    if (!text.ok()) return Failure{text.error()};
    if (text.value()) {
        for (const TrustedKey& key : readPreviousKeys(*text.value()))
            if (key.keyId != keys.front().keyId) keys.push_back(key);
    }
    return keys;
}

// Any certificate that fails to parse gives "", which matches no key id.
std::string certificateKeyId(const Activation& activation) {
    auto certificate = common::parseActivationCertificate(activation.certificate);
    return certificate.ok() ? certificate.value().keyId : std::string{};
}

// An empty key list makes every id unknown.
bool namesUnknownKey(const std::vector<TrustedKey>& keys, const std::string& keyId) {
    for (const TrustedKey& key : keys)
        if (key.keyId == keyId) return false;
    return true;
}

Outcome<std::vector<TrustedKey>> refreshServerKeys(const NetworkServer& server, const RootPaths& paths) {
    HttpRequest request;
    request.method = "GET";
    request.url = server.base + "/api/v1/server-key";
    auto answer = sendRequest(request, server.http);
    if (!answer.ok()) return Failure{answer.error()};
    // A non-200 status and an oversized body get the same refusal as a document without a usable
    // key.
    if (answer.value().status != 200 || answer.value().body.size() > kMaxKeyDocumentBytes)
        return Failure{tr("The license server {} answered no usable signing key", server.url)};
    auto keys = keysOfDocument(answer.value().body, server.url);
    if (!keys.ok()) return keys;
    // The previous keys first: a machine stopped in between still knows
    // the key it had as one of them, or as the current one.
    std::string previous;
    // Index 0 is the current key; from 1 on, each key is written as a "BASE64 VALID_UNTIL" line
    // that readPreviousKeys reads back. With none, an empty file is written.
    for (std::size_t i = 1; i < keys.value().size(); ++i) {
        const TrustedKey& key = keys.value()[i];
        previous +=
            common::toBase64(key.key.data(), key.key.size()) + " " + std::to_string(key.validUntil) + "\n";
    }
    const TrustedKey& current = keys.value().front();
    // Each write's failure is returned at once, so when the current key's write fails, the
    // previous-keys file is already replaced.
    if (auto written = writeFileAtomic(previousServerKeysPath(paths), previous); !written.ok())
        return Failure{written.error()};
    if (auto written = writeFileAtomic(serverKeyPath(paths),
                                       common::toBase64(current.key.data(), current.key.size()) + "\n");
        !written.ok())
        return Failure{written.error()};
    return keys;
}

Outcome<KeyLearning> learnRotatedKey(const NetworkServer& server, const RootPaths& paths,
                                     const std::string& announcedKey) {
    common::PublicKey announced{};
    // An empty or unparseable announcement sends no request.
    if (announcedKey.empty() || common::publicKeyFromText(announcedKey, server.url, announced))
        return KeyLearning::Unchanged;
    auto held = readKeyFile(serverKeyPath(paths));
    if (!held.ok()) return Failure{held.error()};
    common::PublicKey current{};
    // Refreshes when no key is held, when the held one does not parse, or when it differs from the
    // announced one.
    if (held.value() && !common::publicKeyFromText(*held.value(), "", current) && current == announced)
        return KeyLearning::Unchanged;
    auto refreshed = refreshServerKeys(server, paths);
    if (!refreshed.ok()) return Failure{refreshed.error()};
    return KeyLearning::Refreshed;
}

Outcome<common::PublicKey> keyForCertificate(const std::vector<TrustedKey>& keys, const std::string& keyId,
                                             int64_t now) {
    // validUntil 0 never expires; with validUntil 1000, now 999 returns the key and now 1000
    // fails.
    for (const TrustedKey& key : keys) {
        if (key.keyId != keyId) continue;
        if (key.validUntil != 0 && now >= key.validUntil) {
            return Failure{
                tr("it is signed by the license server's previous key {}, whose grace period ended at {}",
                   keyId, utcTime(key.validUntil))};
        }
        return key.key;
    }
    // A key the server does not name: the current key's check refuses it
    // as not signed by this server.
    return keys.front().key;
}

Outcome<Done> signNewActivations(MachineState& state, const Server& server, int64_t now) {
    bool anyUnsigned = false;
    for (const Activation& activation : state.activations)
        anyUnsigned = anyUnsigned || (activation.source == "attach" && activation.certificate.empty());
    // Without unsigned attach activations or a registration, nothing is read and no catalogue key
    // pair is created.
    if (!anyUnsigned || !state.registration) return Done{};
    auto keys = catalogueKeys(server.path);
    if (!keys.ok()) return Failure{tr("The license server {} cannot sign: {}", server.url, keys.error())};
    for (Activation& activation : state.activations) {
        // The same filter as the scan above: only "attach" activations still lacking a certificate
        // are signed, so signed ones keep theirs.
        if (activation.source != "attach" || !activation.certificate.empty()) continue;
        signActivation(activation, keys.value(), state.registration->uuid, state.registration->organization,
                       now);
    }
    return Done{};
}

}  // namespace localservice
