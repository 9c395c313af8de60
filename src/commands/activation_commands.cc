// "attach", "remove", "clear", "import" and "export".
#include "commands/commands.h"
#include "commands/exit_status.h"
#include "output/i18n.h"
#include "output/input_checks.h"
#include "output/json_renderer.h"
#include "output/line_output.h"
#include "output/text_renderer.h"

namespace ks = KelmoSubscription;
namespace ic = InterfaceCandidates;

// Exit status is 0 only when the service reports Attached; any other state gives 1, whatever the
// record printed says.
int32_t Commands::attachPool(const std::string& poolId) {
    const ks::AttachStatus status = ks::attach(poolId);
    if (isJsonOutput()) {
        printJsonAttachStatus(status);
    } else {
        printAttachStatus(status);
    }
    return status.code == ks::AttachState::Attached ? 0 : 1;
}

// A removal counts as done when the record afterwards reads NotActivated; JSON prints the record
// either way, while text prints its message as a line or as an error.
bool Commands::reportRemoval(const ks::ProductStatus& record) {
    const bool removed = record.code == ks::ProductState::NotActivated;
    if (isJsonOutput()) {
        printJsonProductStatus(record);
    } else if (removed) {
        printLine(record.message);
    } else {
        printError(I18n("Failed to remove activation: {}", record.message));
    }
    return removed;
}

// Removal by serial and by pool share reportRemoval, so both map to 0 or 1 in the same way.
int32_t Commands::removeBySerial(const std::string& serial) {
    return reportRemoval(ks::remove(serial)) ? 0 : 1;
}

int32_t Commands::removeByPool(const std::string& poolId) {
    return reportRemoval(ic::removeByPool(poolId)) ? 0 : 1;
}

int32_t Commands::clearActivations() {
    const ic::ServiceStatus status = ic::clear();
    if (isJsonOutput()) {
        printJsonServiceStatus(status);
    } else {
        printServiceStatus(status, I18n("Cleared"));
    }
    // The service code is the exit status when it fits: 5 gives 5, while 200 or -1 give 1.
    return passedThrough(status.code, 1);
}

int32_t Commands::importArchive(const std::string& file) {
    // The file name gets a .tar.gz extension from ensureTarGzExtension before the service sees it.
    const ks::ProductList products = ks::import(ensureTarGzExtension(file));
    if (products.empty()) {
        // An empty list is a failure in both formats, with 1 as the JSON error code.
        reportToolError(1, I18n("Nothing was imported"));
        return 1;
    }
    // The first record tells whether the import as a whole failed.
    const bool failed = products.front().code == ks::ProductState::Error;
    if (isJsonOutput()) {
        printJsonProductList(products);
    } else if (failed) {
        printError(I18n("Import error: {}", products.front().message));
    } else {
        printLine(I18n("Imported products:").str());
        bool first = true;
        for (const ks::ProductStatus& product : products) {
            // A blank line separates records, none before the first.
            if (!first) printLine("");
            first = false;
            printProductStatus(product, false);
        }
    }
    return failed ? 1 : 0;
}

int32_t Commands::exportArchive(const std::string& file, const std::set<std::string>& productIds) {
    // The service answers only success or failure, so the JSON status is 1 or 0 and the message is
    // one of two fixed texts.
    const bool written = ks::exportData(ensureTarGzExtension(file), productIds);
    const std::string message = written ? I18n("Successful export").str()
                                        : I18n("Export failed with error, please check the log").str();
    if (isJsonOutput()) {
        printJsonExportStatus(written ? 0 : 1, message);
    } else if (written) {
        printLine(message);
    } else {
        printError(message);
    }
    return written ? 0 : 1;
}
