// Unit tests of activation certificates: the text's one reading, and the
// signature check that import relies on.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/activation_certificate.h"
#include "formats/activation_signature.h"

using namespace localservice;

namespace {

// The nine values in the first braces, then machine, organization, issue time and key id, follow
// the order of the lines in kSampleText; the first test checks that building this certificate
// gives exactly that text.
common::ActivationCertificate sample() {
    return {{"4711000012345678", "4001", "1001", "Kelmo OS", 1731369600, 1765497600, "KS-1001-STD", "medium",
             "3.2"},
            "0f8e0a6c-uuid",
            "Demo",
            1733961605,
            "0123456789abcdef"};
}

// The header line names the kind and version 1, followed by thirteen "key: value" lines in a fixed
// order, each ending in a line feed. That makes fourteen lines, which is why dropping or adding
// one gives "13 lines" or "15 lines" below.
const std::string kSampleText =
    "kelmo-activation-certificate 1\nserial: 4711000012345678\npool_id: 4001\nproduct_id: 1001\n"
    "product_name: Kelmo OS\nstart: 1731369600\nend: 1765497600\nsupport_id: KS-1001-STD\ngrade: medium\n"
    "version: 3.2\nmachine: 0f8e0a6c-uuid\norganization: Demo\nissued: 1733961605\nkey_id: "
    "0123456789abcdef\n";

// Only the first occurrence of from is replaced. If from is absent, find returns npos and
// std::string::replace throws std::out_of_range, so every caller passes a from that occurs in
// text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

// Build, parse, then build again must give the same bytes. This proves the parser keeps every
// field the builder writes and reads each value back to the same text.
TEST(ActivationCertificateText, BuildsTheDocumentedLinesAndReadsThemBack) {
    EXPECT_EQ(common::buildActivationCertificate(sample()), kSampleText);
    auto parsed = common::parseActivationCertificate(kSampleText);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(common::buildActivationCertificate(parsed.value()), kSampleText);
    EXPECT_EQ(parsed.value().end, 1765497600);
    EXPECT_EQ(parsed.value().productName, "Kelmo OS");
    // Empty values are allowed: "key: " and the line feed.
    common::ActivationCertificate empty = sample();
    empty.supportId.clear();
    auto emptyParsed = common::parseActivationCertificate(common::buildActivationCertificate(empty));
    ASSERT_TRUE(emptyParsed.ok()) << emptyParsed.error();
    EXPECT_EQ(emptyParsed.value().supportId, "");
}

TEST(ActivationCertificateText, RefusesEveryOtherShape) {
    const struct {
        const char* name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"empty", "", "it is not an activation certificate"},
        {"other kind", replaced(kSampleText, "activation-certificate 1", "repository-access 1"),
         "it is not an activation certificate"},
        {"other version", replaced(kSampleText, "certificate 1\n", "certificate 2\n"),
         "it is not an activation certificate"},
        {"no final line feed", kSampleText.substr(0, kSampleText.size() - 1),
         "its last line does not end with a line feed"},
        {"line missing", replaced(kSampleText, "grade: medium\n", ""), "it has 13 lines, not 14"},
        {"extra line", kSampleText + "extra: 1\n", "it has 15 lines, not 14"},
        {"keys swapped",
         replaced(kSampleText, "pool_id: 4001\nproduct_id: 1001\n", "product_id: 1001\npool_id: 4001\n"),
         "line 3 is not \"pool_id\""},
        {"carriage return", replaced(kSampleText, "Demo\n", "Demo\r\n"),
         "the value of \"organization\" holds a control character"},
        {"not a number", replaced(kSampleText, "end: 1765497600", "end: soon"), "\"end\" is not a number"},
        {"second spelling of a number", replaced(kSampleText, "start: 1731369600", "start: 01731369600"),
         "\"start\" is not a number"},
        {"out of range", replaced(kSampleText, "issued: 1733961605", "issued: 99999999999999999999"),
         "\"issued\" is not a number"},
    };
    // ASSERT_FALSE ends the test at the first case the parser wrongly accepts, so error() below is
    // only read on a failed parse.
    for (const auto& c : cases) {
        auto parsed = common::parseActivationCertificate(c.text);
        ASSERT_FALSE(parsed.ok()) << c.name;
        EXPECT_EQ(parsed.error(), c.reason) << c.name;
    }
}

// The activation carries the sample's product values but no certificate or signature. It stands
// for an entry written before certificates were signed, and the "old archive" case swaps it in
// whole.
Activation unsignedActivation() {
    Activation activation;
    activation.serial = "4711000012345678";
    activation.poolId = "4001";
    activation.productId = "1001";
    activation.productName = "Kelmo OS";
    activation.start = 1731369600;
    activation.end = 1765497600;
    activation.supportId = "KS-1001-STD";
    activation.grade = "medium";
    activation.version = "3.2";
    return activation;
}

TEST(ActivationSignature, ImportBelievesOnlyWhatTheServerSigned) {
    // Two fresh key pairs are made on each run. The stranger's pair only ever signs, or verifies,
    // in place of the server's.
    const common::KeyPair server = common::newKeyPair();
    const common::KeyPair stranger = common::newKeyPair();
    Activation signedActivation = unsignedActivation();
    // With the sample's machine, organization and issue time, the certificate signActivation
    // writes equals kSampleText except for key_id. That line carries keyId of the server's public
    // key, as the next assertion checks.
    signActivation(signedActivation, server, "0f8e0a6c-uuid", "Demo", 1733961605);
    ASSERT_EQ(signedActivation.certificate, replaced(kSampleText, "key_id: 0123456789abcdef",
                                                     "key_id: " + common::keyId(server.publicKey)));
    // Each reason names the product id and the serial of the received entry, so a changed serial
    // changes the message.
    const std::string what = "the certificate of product 1001 (serial number 4711000012345678)";
    const std::string unsignedReason =
        what +
        " is not signed: it was exported before activation certificates were signed, and only signed "
        "certificates are imported";
    const std::string foreign = what + " is not signed by the license server of this machine";

    // key is the public key handed to verifiedActivation, and an empty reason means the entry must
    // be accepted. A certificate edited by one character ("end: 1" to "end: 2"), a signature that
    // is not base64, and a signature by the stranger all give the same "not signed by the license
    // server" message, not a format error. A cleared signature gives the unsigned message instead.
    const struct {
        const char* name;
        std::function<void(Activation&)> change;
        const common::PublicKey* key;
        std::string reason;  // empty: accepted
    } cases[] = {
        {"valid", [](Activation&) {}, &server.publicKey, ""},
        {"unsigned fields changed",
         [](Activation& a) {
             // end and poolId are edited only outside the certificate, and the entry is still
             // accepted. The checks below then find 1765497600 and "4001", which come from the
             // signed text.
             a.end = 4102444800;
             a.poolId = "9";
         },
         &server.publicKey, ""},
        {"tampered text", [](Activation& a) { a.certificate = replaced(a.certificate, "end: 1", "end: 2"); },
         &server.publicKey, foreign},
        {"wrong key", [](Activation&) {}, &stranger.publicKey, foreign},
        {"signed by a stranger",
         [&](Activation& a) { a.signature = common::signText(stranger, a.certificate); }, &server.publicKey,
         foreign},
        {"signature not base64", [](Activation& a) { a.signature = "!!"; }, &server.publicKey, foreign},
        {"missing signature", [](Activation& a) { a.signature.clear(); }, &server.publicKey, unsignedReason},
        {"old archive", [](Activation& a) { a = unsignedActivation(); }, &server.publicKey, unsignedReason},
        {"entry of another serial", [](Activation& a) { a.serial = "4711000012345679"; }, &server.publicKey,
         "the certificate of product 1001 (serial number 4711000012345679) was signed for the serial number "
         "4711000012345678"},
    };
    // Each case starts from its own copy of the signed activation, so one change never carries
    // into the next case.
    for (const auto& c : cases) {
        Activation received = signedActivation;
        c.change(received);
        auto verified = verifiedActivation(received, *c.key);
        if (c.reason.empty()) {
            ASSERT_TRUE(verified.ok()) << c.name << ": " << verified.error();
            // The values are the certificate's, not the unsigned fields'.
            EXPECT_EQ(verified.value().end, 1765497600) << c.name;
            EXPECT_EQ(verified.value().poolId, "4001") << c.name;
            // An accepted entry is marked with source "import" and keeps the signature it arrived
            // with.
            EXPECT_EQ(verified.value().source, "import") << c.name;
            EXPECT_EQ(verified.value().signature, signedActivation.signature) << c.name;
        } else {
            ASSERT_FALSE(verified.ok()) << c.name;
            EXPECT_EQ(verified.error(), c.reason) << c.name;
        }
    }
}

}  // namespace
