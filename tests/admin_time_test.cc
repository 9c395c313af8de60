// The administration commands' durations, dates and their ISO 8601 output.
#include <gtest/gtest.h>

#include <cstdlib>

#include "admin_time.h"

namespace server {
namespace {

// A duration is plain digits followed by one lower-case unit: s, m, h, d or w. A sign, a fraction,
// a space, a capital unit or a missing part is refused. The limit is 36600 days, and a number of
// any size past it, such as 99999999999d, is refused rather than overflowing.
TEST(AdminTime, DurationsAreANumberAndAUnit) {
    const struct {
        const char* text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"45s", 45},
        {"90m", 90 * 60},
        {"12h", 12 * 3600},
        {"30d", 30 * 86400},
        {"2w", 14 * 86400},
        {"0s", 0},
        {"36600d", 36600LL * 86400},
        {"36601d", std::nullopt},  // past a century
        {"30", std::nullopt},
        {"d", std::nullopt},
        {"", std::nullopt},
        {"30x", std::nullopt},
        {"-5d", std::nullopt},
        {"+5d", std::nullopt},
        {"3.5d", std::nullopt},
        {"5 d", std::nullopt},
        {"99999999999d", std::nullopt},
        {"30D", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.seconds) << c.text;
}

// A bare day means midnight UTC, and a time needs the T and the trailing Z. The day must exist:
// February 29 is accepted in 2028 but refused in 2026, and so is February 31. The two accepted
// 2026-12-13 values differ by 5824 seconds, which is 01:37:04.
TEST(AdminTime, DatesAreUtcDaysOrSecondsAndMustExist) {
    const struct {
        const char* text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"2026-12-13", 1797120000},
        {"2026-12-13T01:37:04Z", 1797125824},
        {"2028-02-29", 1835395200},
        {"2026-02-29", std::nullopt},
        {"2026-02-31", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-12-13T01:37:04", std::nullopt},
        {"2026-12-13T25:00:00Z", std::nullopt},
        {"2026-12-13 01:37:04Z", std::nullopt},
        {"13.12.2026", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDate(c.text), c.seconds) << c.text;
}

TEST(AdminTime, AMomentIsADurationBeforeNowOrADate) {
    // A duration is counted back from the given now, 1797120000 - 86400. A date ignores now, as
    // the 5 in the next line shows.
    EXPECT_EQ(parseMoment("1d", 1797120000), 1797120000 - 86400);
    EXPECT_EQ(parseMoment("2026-12-13", 5), 1797120000);
    EXPECT_EQ(parseMoment("later", 5), std::nullopt);
}

// 0 prints as "-". Each listed text comes back unchanged through parseDate, including one past the
// signed 32-bit seconds range.
TEST(AdminTime, IsoTimeIsUtcAndNeverIsADash) {
    EXPECT_EQ(isoTime(1797125824), "2026-12-13T01:37:04Z");
    EXPECT_EQ(isoTime(0), "-");
    for (const char* text : {"2026-12-13T01:37:04Z", "2000-01-01T00:00:00Z", "2038-01-19T03:14:08Z"})
        EXPECT_EQ(isoTime(*parseDate(text)), text);
}

// Only a plain run of digits in the variable replaces the clock. Empty, wordy, mixed or signed
// values fall back to the real time, checked here only as different from the hook value and later
// than 1700000000.
TEST(AdminTime, TheTestHookMovesNowOnlyWhenItIsANumber) {
    ::setenv("KELMO_LICENSE_SERVER_NOW", "1797125824", 1);
    EXPECT_EQ(currentTime(), 1797125824);
    for (const char* bad : {"", "soon", "12x", "-5"}) {
        ::setenv("KELMO_LICENSE_SERVER_NOW", bad, 1);
        EXPECT_NE(currentTime(), 1797125824) << bad;
        EXPECT_GT(currentTime(), 1700000000) << bad;
    }
    ::unsetenv("KELMO_LICENSE_SERVER_NOW");
}

}  // namespace
}  // namespace server
