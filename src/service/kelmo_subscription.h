// The interface of the subscription service library libkelmo-subscription.so.0:
// the result records, their enumerations and the service operations. The tool
// includes only this header; the local and the scripted library implement it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#define KELMO_SERVICE_API __attribute__((visibility("default")))

namespace KelmoSubscription {

// The code families share enumerator names (Error), so each lives in its own
// scope; records carry the codes as plain int32 and may hold values outside them.
namespace ProductState {
enum : int32_t { Activated = 0, NotActivated = 1, Expired = 2, NotFound = 3, NotInstalled = 4, Error = 5 };
}
namespace ClientState {
enum : int32_t { Registered = 0, NotRegistered = 1, Error = 2 };
}
namespace AttachState {
enum : int32_t { Attached = 0, NotAttached = 1, Error = 2 };
}
namespace AutoAttachState {
enum : int32_t { AllActivated = 0, NotAllActivated = 1, NoInstalledProducts = 2, NoAvailablePools = 3 };
}

using Parameters = std::map<std::string, std::string>;

struct ClientStatus {
    int32_t code = 0;
    std::string message;
    Parameters parameters;
};

struct ProductStatus {
    int32_t code = 0;
    std::string message;
    std::string id;
    std::string name;
    std::string serial;
    Parameters parameters;
    int64_t licenseStartDate = 0;
    int64_t licenseEndDate = 0;
};

struct AttachStatus {
    int32_t code = 0;
    std::set<std::string> activatedProductIds;
    std::string message;
    Parameters parameters;
};

struct AutoAttachStatus {
    int32_t code = 0;
    std::vector<AttachStatus> attachResults;
    std::string message;
    Parameters parameters;
};

using ProductList = std::list<ProductStatus>;
// Pool ID to its products. The key "" reports a failure, "0" the installed products.
using PoolMap = std::map<std::string, ProductList>;

KELMO_SERVICE_API ClientStatus registerClient(const std::string& user, const std::string& password,
                                              const std::string& serverUrl, const std::string& organization,
                                              bool force);
KELMO_SERVICE_API ClientStatus unregisterClient(const std::string& serverUrl);
KELMO_SERVICE_API ClientStatus clientStatus();
KELMO_SERVICE_API AttachStatus attach(const std::string& poolId);
KELMO_SERVICE_API AutoAttachStatus autoAttach();
KELMO_SERVICE_API ProductStatus remove(const std::string& serial);
KELMO_SERVICE_API PoolMap pools(bool available);
KELMO_SERVICE_API ProductStatus productStatus(const std::string& productId);
KELMO_SERVICE_API bool exportData(const std::string& path, const std::set<std::string>& productIds);
KELMO_SERVICE_API ProductList import(const std::string& path);

namespace Keos {
KELMO_SERVICE_API ProductStatus productStatus();
}

}  // namespace KelmoSubscription

namespace InterfaceCandidates {

using Parameters = KelmoSubscription::Parameters;

struct ServiceStatus {
    int32_t code = 0;
    std::string message;
    Parameters parameters;
};

struct ConfigStatus {
    enum Command : int32_t { Set = 0, Get = 1, Commit = 2, List = 3, Validate = 4 };
    using Address = std::pair<std::string, std::string>;  // (section, key)

    int32_t code = 0;
    std::map<Address, std::string> values;
    std::string value;
    std::string message;
};

namespace Repos {

enum RepoListTypes : int32_t { Available = 0, Enabled = 1, Disabled = 2, Local = 3 };
enum Command : int32_t { Enable = 0, Disable = 1 };

struct Status {
    struct Info {
        std::string url;
        std::map<std::string, std::set<std::string>> options;
        int32_t isEnabled = 0;  // 1 enabled, 0 disabled, -1 not added
        std::string suite;
        std::set<std::string> components;
    };

    int32_t code = 0;
    std::map<std::string, Info> repos;
    std::string message;
    Parameters parameters;
};

}  // namespace Repos

KELMO_SERVICE_API ConfigStatus config(ConfigStatus::Command command, const ConfigStatus::Address& address,
                                      const std::string& value);
KELMO_SERVICE_API ServiceStatus clear();
KELMO_SERVICE_API ServiceStatus healthCheck();
KELMO_SERVICE_API KelmoSubscription::ProductStatus removeByPool(const std::string& poolId);
KELMO_SERVICE_API Repos::Status reposCommand(const std::string& name, Repos::Command command);
KELMO_SERVICE_API Repos::Status reposGetCertificate();
KELMO_SERVICE_API Repos::Status reposStatus(Repos::RepoListTypes listType);
KELMO_SERVICE_API void logVerbose(bool enable);

}  // namespace InterfaceCandidates
