// The values that the options of each subcommand write into.
#pragma once

#include <set>
#include <string>
#include <vector>

// Empty strings and false flags mean "not given"; registerMachine prompts when username or
// password is still empty.
struct RegisterOptions {
    std::string username;
    std::string password;
    std::string organization;
    std::string serverUrl;
    bool force = false;
    bool autoAttach = false;
};

struct UnregisterOptions {
    std::string serverUrl;
};

struct AttachOptions {
    std::string poolId;
};

struct StatusOptions {
    bool available = false;
    bool consumer = false;
    bool productOs = false;
    bool list = false;
    // Left empty when -i is not given, which makes the status callback show the summary.
    std::string productId;
    std::string poolId;
};

struct ImportOptions {
    std::string file;
};

struct ExportOptions {
    std::string file;
    // A set, so a product id given twice is kept once.
    std::set<std::string> productIds;
};

struct RemoveOptions {
    std::string serial;
    std::string poolId;
};

struct ConfigOptions {
    bool list = false;
    bool validate = false;
    // Vectors keep every -g and -s value, in the order given, and each one is handled separately.
    std::vector<std::string> get;
    std::vector<std::string> set;
};

struct ReposOptions {
    bool list = false;
    bool available = false;
    bool enabled = false;
    bool disabled = false;
    // Each of these holds one repository name; the "all" forms are separate flags.
    std::string enable;
    std::string disable;
    bool enableAll = false;
    bool disableAll = false;
    bool updateCert = false;
};
