// "register" with its terminal dialogue, and "unregister".
#include <iostream>
#include <optional>

#include "commands/commands.h"
#include "commands/terminal.h"
#include "output/i18n.h"
#include "output/json_renderer.h"
#include "output/text_renderer.h"

namespace ks = KelmoSubscription;
namespace ic = InterfaceCandidates;

int32_t Commands::registerMachine(const std::string& username, const std::string& password,
                                  const std::string& organization, const std::string& serverUrl, bool force,
                                  bool autoAttach) {
    std::string user = username;
    if (!isJsonOutput() && user.empty()) {
        std::cout << static_cast<const char*>(I18n("Username: ")) << std::flush;
        if (!std::getline(std::cin, user)) user.clear();
    }
    std::string secret = password;
    if (!isJsonOutput() && secret.empty()) {
        secret = readPassword(I18n("Password: "));
    }

    const ks::ClientStatus client = ks::registerClient(user, secret, serverUrl, organization, force);
    std::optional<ic::Repos::Status> certificate;
    std::optional<ks::AutoAttachStatus> attached;
    if (client.code == ks::ClientState::Registered) {
        certificate = ic::reposGetCertificate();
        if (autoAttach) attached = ks::autoAttach();
    }

    if (isJsonOutput()) {
        printJsonRegistration(client, attached, certificate);
    } else {
        printRegistrationResult(client, attached, certificate);
    }
    const bool registered = client.code == ks::ClientState::Registered;
    const bool allAttached = !autoAttach || (attached && attached->code == ks::AutoAttachState::AllActivated);
    return registered && allAttached ? 0 : 1;
}

int32_t Commands::unregisterMachine(const std::string& serverUrl) {
    const ks::ClientStatus client = ks::unregisterClient(serverUrl);
    if (isJsonOutput()) {
        printJsonClientStatus(client);
    } else {
        printClientStatus(client);
    }
    return client.code == ks::ClientState::NotRegistered ? 0 : 1;
}
