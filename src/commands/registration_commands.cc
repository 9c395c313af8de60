// "register" with its terminal dialogue, and "unregister".
#include <sys/prctl.h>

#include <iostream>
#include <optional>

#include "commands/commands.h"
#include "commands/terminal.h"
#include "output/i18n.h"
#include "output/json_renderer.h"
#include "output/line_output.h"
#include "output/text_renderer.h"

namespace ks = KelmoSubscription;
namespace ic = InterfaceCandidates;

int32_t Commands::registerMachine(const std::string& username, const std::string& password,
                                  const std::string& organization, const std::string& serverUrl, bool force,
                                  bool autoAttach) {
    // A password is in memory from here on, given or typed: no core file and
    // no debugger of the same user may read it. The command line's copies
    // live to the end of the run, so this stays so.
    prctl(PR_SET_DUMPABLE, 0);
    const bool askUser = !isJsonOutput() && username.empty();
    const bool askPassword = !isJsonOutput() && password.empty();
    if (askUser || askPassword) useWipeableInputBuffer();
    std::string user = username;
    if (askUser) {
        printText(I18n("Username: ").str());
        flushOutput();
        if (!std::getline(std::cin, user)) user.clear();
    }
    const Secret entered = askPassword ? readPassword(I18n("Password: ")) : Secret();
    wipeInputBuffer();
    const std::string& secret = askPassword ? entered.str() : password;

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
