// The products installed on the host, detected afresh at each operation from
// product files and the license server's recognition rules.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "formats/catalogue.h"
#include "formats/store.h"

namespace localservice {

// Where packages and the administrator drop product files, below the host's
// top folder; the administrator's file of the same id wins.
inline constexpr const char* kPackageProductsFolder = "usr/lib/kelmo-subscription/products.d";
inline constexpr const char* kAdministratorProductsFolder = "etc/kelmo-subscription/products.d";

// The folder that stands for "/" when the host's products are detected:
// KELMO_SUBSCRIPTION_HOST_ROOT when set (tests point it at a fixture
// folder), else "/" for the system's own state root, else none (a demo or
// test root keeps the products it was seeded with).
std::optional<std::filesystem::path> hostFilesTop(bool systemRoot);

// The host's products: each known product one of whose rules the host
// matches (os-release, dpkg's status file), then the products of the
// product files (*.json) in id order. A product file's name wins over the
// known product's. A file that cannot be read or parsed is logged and
// skipped, so that one bad file hides no other product.
std::vector<InstalledProduct> detectHostProducts(const std::filesystem::path& top,
                                                 const std::vector<common::Product>& known);

}  // namespace localservice
