// The command executor: one operation per subcommand form. Each calls the
// service, renders the record as text or JSON and returns the exit status.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "service/kelmo_subscription.h"

class Commands {
   public:
    virtual bool isJsonOutput() const = 0;

    // Registration
    int32_t registerMachine(const std::string& username, const std::string& password,
                            const std::string& organization, const std::string& serverUrl, bool force,
                            bool autoAttach);
    int32_t unregisterMachine(const std::string& serverUrl);

    // Activation
    int32_t attachPool(const std::string& poolId);
    int32_t removeBySerial(const std::string& serial);
    int32_t removeByPool(const std::string& poolId);
    int32_t clearActivations();
    int32_t importArchive(const std::string& file);
    int32_t exportArchive(const std::string& file, const std::set<std::string>& productIds);

    // Configuration
    int32_t configGet(const std::vector<std::string>& specs);
    int32_t configSet(const std::vector<std::string>& specs);
    int32_t configList();
    int32_t configValidate();

    // Repositories
    int32_t reposSwitch(const std::string& name, InterfaceCandidates::Repos::Command command);
    int32_t reposSwitchAll(InterfaceCandidates::Repos::Command command);
    int32_t reposListLocal();
    int32_t reposListAvailable();
    int32_t reposListEnabled();
    int32_t reposListDisabled();
    int32_t reposUpdateCertificate();

    // Status and health
    int32_t statusSummary();
    int32_t statusConsumer();
    int32_t statusProductOs();
    int32_t statusProduct(const std::string& productId);
    int32_t statusProducts(bool available, const std::string& poolId);
    int32_t healthCheck();

   protected:
    // No virtual destructor: a Commands is only ever an Application base.
    ~Commands() = default;

   private:
    bool reportRemoval(const KelmoSubscription::ProductStatus& record);
    int32_t reposList(InterfaceCandidates::Repos::RepoListTypes type);
    std::vector<InterfaceCandidates::Repos::Status> reposApply(const std::vector<std::string>& names,
                                                               InterfaceCandidates::Repos::Command command);
    // Reports a message of the tool's own: error line in text, error document in JSON.
    void reportToolError(int32_t jsonErrorCode, const std::string& message);
};
