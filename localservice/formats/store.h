// The machine's own state: its registration, installed products and
// activations, kept in one JSON file of the state root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/activation_certificate.h"
#include "formats/catalogue.h"
#include "formats/outcome.h"

namespace localservice {

struct Registration {
    std::string uuid;
    std::string serverUrl;
    std::string organization;
    std::string user;
    int64_t registered = 0;
};

struct InstalledProduct {
    std::string id;
    std::string name;
};

// One activation certificate: a product activated from a pool.
struct Activation : common::ActivationTerms {
    // "attach" when this machine consumed it from the server (and gives it
    // back on removal), "import" when it came from an archive.
    std::string source = "attach";
    // The text the server signed for this activation and its detached
    // signature (base64); empty for activations made before signing.
    std::string certificate;
    std::string signature;
};

struct MachineState {
    std::optional<Registration> registration;
    // On a root that detects the host's products (storage/host_products.h)
    // this is the last detection, made afresh at each operation.
    std::vector<InstalledProduct> installed;
    std::vector<Activation> activations;
    // The license server's products that say how to recognise them on a
    // host, as the server answered at registration.
    std::vector<Product> recognisedProducts;
};

inline constexpr std::size_t kMaxStateBytes = std::size_t{16} << 20;

Outcome<MachineState> parseMachineState(const std::string& text);
std::string serializeMachineState(const MachineState& state);

// A fresh machine: not registered, the catalogue's operating-system product
// and the demo database server installed, nothing activated.
MachineState seedMachineState(const Catalogue& catalogue);

// The form of one activation inside an export archive.
Outcome<Activation> parseActivationCertificate(const std::string& text);
std::string serializeActivationCertificate(const Activation& activation);

bool isInstalled(const MachineState& state, const std::string& productId);

}  // namespace localservice
