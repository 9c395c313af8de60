// The words for every status code family, with their fallbacks.
#include "output/status_words.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

struct CodeCase {
    int32_t code;
    std::string expected;
};

// Runs one family's word function over its cases and names the family and the code in any failure.
void expectWords(std::string (*word)(int32_t), const std::vector<CodeCase>& cases, const char* family) {
    for (const CodeCase& c : cases) EXPECT_EQ(word(c.code), c.expected) << family << " " << c.code;
}

// Each family gives Unknown for codes outside its list, including negatives and the int32
// extremes. resultText differs: it gives Error for each nonzero code tried. repoStateText gives
// Not added for -1 and Unknown for other codes outside its list.
TEST(StatusWords, EveryCodeFamily) {
    expectWords(
        registrationStatusText,
        {{0, "Registered"}, {1, "Not registered"}, {2, "Unknown"}, {-1, "Unknown"}, {INT32_MAX, "Unknown"}},
        "registration");
    expectWords(activationStatusText,
                {{0, "Activated"},
                 {1, "Not activated"},
                 {2, "Expired"},
                 {3, "Not found"},
                 {4, "Not installed"},
                 {5, "Unknown"},
                 {7, "Unknown"},
                 {INT32_MIN, "Unknown"}},
                "activation");
    expectWords(attachStatusText, {{0, "Attached"}, {1, "Not attached"}, {2, "Unknown"}, {-2, "Unknown"}},
                "attach");
    expectWords(autoAttachStatusText,
                {{0, "All products activated"},
                 {1, "Not all products activated"},
                 {2, "No installed products"},
                 {3, "No available pools"},
                 {4, "Unknown"},
                 {-1, "Unknown"}},
                "auto attach");
    expectWords(resultText, {{0, "Ok"}, {1, "Error"}, {-1, "Error"}, {INT32_MIN, "Error"}}, "result");
    expectWords(repoStateText,
                {{0, "Disabled"}, {1, "Enabled"}, {-1, "Not added"}, {2, "Unknown"}, {-2, "Unknown"}},
                "repository state");
}

// Only the exact lowercase grades match. A capital letter, a trailing space or a trailing NUL each
// give Unknown.
TEST(StatusWords, SecurityModeIsExactAndCaseSensitive) {
    struct Case {
        std::string grade;
        std::string expected;
    };
    const Case cases[] = {
        {"base", "Base"}, {"medium", "Medium"}, {"max", "Max"},     {"Base", "Unknown"},
        {"", "Unknown"},  {"max ", "Unknown"},  {"MAX", "Unknown"}, {std::string("max\0", 4), "Unknown"},
    };
    // The four-byte string keeps its NUL, so it differs from "max" by its length; the trace quotes
    // the grade so that such blanks show up in a failure.
    for (const Case& c : cases) EXPECT_EQ(securityModeText(c.grade), c.expected) << '"' << c.grade << '"';
}

}  // namespace
