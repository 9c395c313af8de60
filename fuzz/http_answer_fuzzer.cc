// Fuzz target of the network client's reading of an HTTP answer: any bytes,
// any cap, with or without the connection ending after them. The answer read
// whole and read in small pieces must come out the same (the network decides
// where reads split), a body never passes the cap, and a whole answer has a
// final status.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "remote/http_wire.h"

using namespace localservice;

namespace {

struct Read {
    WireState state;
    int status;
    std::string body;
    bool reusable;
};

Read readAnswer(const std::string& bytes, std::size_t cap, bool closes, std::size_t piece) {
    AnswerReader reader(cap);
    WireState state = WireState::NeedMore;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = std::min(piece, bytes.size() - at);
        state = reader.feed(bytes.data() + at, length);
        at += length;
        piece = piece % 7 + 1;  // pieces of 1 to 7 bytes in turn
    }
    if (closes) state = reader.finish();
    const bool reusable = reader.reusable();
    const int status = reader.status();
    return {state, status, state == WireState::Done ? reader.takeBody() : std::string(), reusable};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t cap = input.ConsumeIntegralInRange<std::size_t>(0, 4096);
    const bool closes = input.ConsumeBool();
    const std::string bytes = input.ConsumeRemainingBytesAsString();

    const Read whole = readAnswer(bytes, cap, closes, bytes.size() + 1);
    const Read pieces = readAnswer(bytes, cap, closes, 1);
    FUZZ_REQUIRE(whole.state == pieces.state);
    FUZZ_REQUIRE(whole.body == pieces.body);
    FUZZ_REQUIRE(whole.body.size() <= cap);
    if (whole.state == WireState::Done) {
        FUZZ_REQUIRE(whole.status >= 200 && whole.status <= 999);
        FUZZ_REQUIRE(whole.status == pieces.status);
        FUZZ_REQUIRE(whole.reusable == pieces.reusable || !closes);
    }
    if (closes) FUZZ_REQUIRE(whole.state != WireState::NeedMore);
    return 0;
}
