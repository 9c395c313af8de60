// Fuzz target of the network client's reading of license server answers:
// any status and body, read by each reader. Nothing may throw; an error
// status is never taken as a record; what is taken keeps the readers'
// promises (hex credentials, digit IDs, licenses that end after they start).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "remote/server_answers.h"

using namespace localservice;

namespace {

// Only a non-empty run of ASCII digits passes, so an empty ID counts as a broken promise: "4001"
// passes, "40a1" and "" do not.
bool isDigitText(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Seven values pick the reader: 3 and 4 share readActivations under two keys, and 6 falls to
    // the default branch, the repository certificate.
    const int reader = input.ConsumeIntegralInRange<int>(0, 6);
    // The range takes in 1xx and 3xx as well as 2xx, so a reader must refuse every status outside
    // 200 to 299, not only the errors.
    const long status = input.ConsumeIntegralInRange<long>(100, 599);
    const std::string body = input.ConsumeRemainingBytesAsString();
    const AnswerContext context{"https://l.example", "the fuzz"};
    const bool success = status >= 200 && status <= 299;

    // This check runs on every input, whatever reader was picked. An error may come only from a
    // 4xx or 5xx status, and its message may hold no C0 control or DEL. Bytes 0x80 and above pass,
    // because c is unsigned.
    if (auto error = readServerError(status, body)) {
        FUZZ_REQUIRE(status >= 400);
        for (unsigned char c : error->message) FUZZ_REQUIRE(c >= 0x20 && c != 0x7f);
        FUZZ_REQUIRE(!describeServerError(*error, context).empty());
    }
    switch (reader) {
        case 0: {
            auto read = readHealth(status, body, context);
            // Each reader below is held to the same rule: a value taken on a status outside 2xx is
            // a finding.
            FUZZ_REQUIRE(!read.ok() || success);
            if (read.ok()) FUZZ_REQUIRE(isDigitText(read.value().osProduct.id));
            break;
        }
        case 1: {
            auto read = readRegistration(status, body, context);
            FUZZ_REQUIRE(!read.ok() || success);
            if (read.ok()) {
                // Only the lengths are checked: 64 characters each for the two credentials, and 36
                // for the UUID.
                FUZZ_REQUIRE(read.value().token.size() == 64);
                FUZZ_REQUIRE(read.value().repositorySecret.size() == 64);
                FUZZ_REQUIRE(read.value().uuid.size() == 36);
            }
            break;
        }
        case 2: {
            auto read = readPools(status, body, context);
            FUZZ_REQUIRE(!read.ok() || success);
            if (read.ok()) {
                for (const Pool& pool : read.value()) {
                    FUZZ_REQUIRE(isDigitText(pool.id));
                    for (const PoolProduct& product : pool.products)
                        FUZZ_REQUIRE(product.end >= product.start);
                }
            }
            break;
        }
        case 3:
        case 4: {
            // Reader 3 looks under "activations" and reader 4 under "returned". Each record taken
            // from either must have a digit serial and a digit pool ID.
            auto read = readActivations(status, body, reader == 3 ? "activations" : "returned", context);
            FUZZ_REQUIRE(!read.ok() || success);
            if (read.ok()) {
                for (const IssuedActivation& issued : read.value()) {
                    FUZZ_REQUIRE(isDigitText(issued.activation.serial));
                    FUZZ_REQUIRE(isDigitText(issued.activation.poolId));
                }
            }
            break;
        }
        case 5: {
            auto read = readRepositories(status, body, context);
            FUZZ_REQUIRE(!read.ok() || success);
            // Repositories are held only to the status rule. Their fields get no check here.
            break;
        }
        default: {
            auto read = readRepositoryCertificate(status, body, context);
            FUZZ_REQUIRE(!read.ok() || success);
            // A certificate file that is taken must be non-empty and end in a newline.
            if (read.ok()) FUZZ_REQUIRE(!read.value().file.empty() && read.value().file.back() == '\n');
            break;
        }
    }
    return 0;
}
