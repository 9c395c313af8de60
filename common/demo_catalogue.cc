// The catalogue a fresh state root is seeded with: its names and keys are
// data that the machine shows as they are, never messages.
#include "common/catalogue.h"

namespace common {

namespace {

constexpr int64_t kDay = 24 * 60 * 60;

// The demo repositories' signing key: a throwaway Ed25519 key whose secret
// half was discarded; it signs nothing, it shows the format.
const char* const kDemoRepositoryKey =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
    "\n"
    "mDMEax2KJBYJKwYBBAHaRw8BAQdAPUfOmEMlq3oTjlL1tPfIHCGLoab0T7VjnqCr\n"
    "Ij/iTa+0KktlbG1vIGRlbW8gcmVwb3NpdG9yeSA8cmVwb0BrZWxtby5leGFtcGxl\n"
    "PoiQBBMWCAA4FiEEAJZJmo8hYHjo8z6MM2vGz5oxkr0FAmsdiiQCGwMFCwkIBwIG\n"
    "FQoJCAsCBBYCAwECHgECF4AACgkQM2vGz5oxkr3XwwEA32Z/8zS9nZuk/jajWWJt\n"
    "bj2wQAqE6fEjYyNSLXeqq38BAJOYELS/IJ3fTe+2qROahLkVpNJNkC2hOl4fSzYa\n"
    "7EII\n"
    "=wS5a\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";

}  // namespace

Catalogue demoCatalogue(int64_t now) {
    int64_t today = now - now % kDay;
    int64_t start = today - 30 * kDay;
    int64_t end = today + 365 * kDay;
    Catalogue catalogue;
    catalogue.server = {"Kelmo demo license server", "1.0.0", "1", now};
    catalogue.users = {{"demo", "demo-password", "Demo"}};
    // Recognised on any Debian host and its derivatives, so that a fresh
    // machine registered to the demo server shows its system activated.
    catalogue.osProduct.id = "1001";
    catalogue.osProduct.name = "Kelmo OS";
    catalogue.osProduct.recognisedBy = {{{{"ID", "debian"}}, ""}, {{{"ID_LIKE", "debian"}}, ""}};
    catalogue.pools = {
        {"4001",
         "Kelmo OS Standard",
         {{"1001", "Kelmo OS", 10, 3, "KS-1001-STD", "medium", "3.2", start, end}},
         ""},
        {"4002",
         "Kelmo Database Suite",
         {{"2001", "Kelmo Database Server", 5, 1, "KS-2001-DB", "base", "14.1", start, end},
          {"2002", "Kelmo Database Tools", 5, 1, "KS-2002-DB", "base", "14.1", start, end}},
         ""},
        {"4003",
         "Kelmo OS Hardened",
         {{"1001", "Kelmo OS", 2, 2, "KS-1001-MAX", "max", "3.2", start, end}},
         ""},
        {"4004",
         "Kelmo Office (ended)",
         {{"3001", "Kelmo Office", 20, 0, "KS-3001-OFF", "base", "2.0", today - 400 * kDay,
           today - 35 * kDay}},
         ""},
    };
    // The system's repositories come with the system; the database's with
    // either of its products.
    catalogue.repositories = {
        {"kelmo-os-main",
         "https://repo.kelmo.example/os",
         "kelmo3",
         {"contrib", "main"},
         {{"Architectures", {"amd64", "arm64"}}},
         kDemoRepositoryKey,
         true,
         {"1001"}},
        {"kelmo-os-updates",
         "https://repo.kelmo.example/os",
         "kelmo3-updates",
         {"main"},
         {{"Architectures", {"amd64", "arm64"}}},
         kDemoRepositoryKey,
         true,
         {"1001"}},
        {"kelmo-database",
         "https://repo.kelmo.example/database",
         "kelmo3",
         {"main"},
         {{"Architectures", {"amd64"}}},
         "",
         false,
         {"2001", "2002"}},
    };
    return catalogue;
}

}  // namespace common
