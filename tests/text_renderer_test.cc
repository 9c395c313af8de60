// Exact bytes of the text renderers: result lines, the uptime text, the error
// line, and the sound handling of numbers and dates that cannot be shown.
#include "output/text_renderer.h"

#include <gtest/gtest.h>
#include <libintl.h>

#include <climits>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "capture.h"
#include "output/i18n.h"

namespace {

using InterfaceCandidates::ServiceStatus;
using InterfaceCandidates::Repos::RepoListTypes;
using KelmoSubscription::AttachStatus;
using KelmoSubscription::AutoAttachStatus;
using KelmoSubscription::ClientStatus;
using KelmoSubscription::PoolMap;
using KelmoSubscription::ProductList;
using KelmoSubscription::ProductStatus;
using ReposStatus = InterfaceCandidates::Repos::Status;

// The separator line that printRule writes. The tests splice it between blocks and skip it when
// checking for translations.
const std::string kRule = "--------------------\n";

// Local time is the process's: the tests pin it and put it back.
class ScopedTimeZone {
   public:
    // Sets TZ and calls tzset, so local-time conversions in the process use the new zone at once.
    explicit ScopedTimeZone(const char* zone) {
        // An unset TZ is saved as nothing, so the destructor can unset it instead of leaving it
        // empty.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the saved zone, or removes TZ if it was unset, and calls tzset again so later
    // tests see the process's own zone.
    ~ScopedTimeZone() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

   private:
    std::optional<std::string> saved_;
};

// Hours, minutes and seconds are each truncated toward zero, so a negative total gives negative
// fields. INT32_MAX is 2147483647: that is 596523 hours (2147482800 s) with 847 s left, which is
// 14 min 7 s. INT32_MIN leaves -848 s, which is -14 min -8 s.
TEST(FormatUptime, SplitsSecondsTruncatingTowardZero) {
    struct Case {
        int32_t seconds;
        std::string expected;
    };
    const Case cases[] = {
        {0, "Uptime: 0:00:00"},
        {59, "Uptime: 0:00:59"},
        {3600, "Uptime: 1:00:00"},
        {3661, "Uptime: 1:01:01"},
        {3725, "Uptime: 1:02:05"},
        {90061, "Uptime: 25:01:01"},  // hours are not wrapped into days
        {-61, "Uptime: 0:-1:-1"},
        {-3725, "Uptime: -1:-2:-5"},
        {INT32_MAX, "Uptime: 596523:14:07"},
        {INT32_MIN, "Uptime: -596523:-14:-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatUptime(c.seconds), c.expected) << c.seconds;
}

// formatUptime only returns its text and writes to neither stream.
TEST(FormatUptime, PrintsNothing) {
    const Output output = capture([] { formatUptime(5); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
}

// Parsing skips leading white space, takes an optional sign and decimal digits, and stops at the
// first other character, so "12abc" gives 12 and "0x10" gives 0. No digits, or a value outside
// int32, give nothing rather than an exception.
TEST(ParseDecimalInt32, FollowsStoiWithoutThrowing) {
    struct Case {
        std::string text;
        std::optional<int32_t> expected;
    };
    const Case cases[] = {
        {"42", 42},
        {"  42", 42},
        {"\t\n-7", -7},
        {"+5", 5},
        {"-0", 0},
        {"12abc", 12},
        {"007", 7},
        {"0x10", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"- 5", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDecimalInt32(c.text), c.expected) << '"' << c.text << '"';
}

// Twenty hyphens and a line feed, on standard output.
TEST(PrintRule, TwentyHyphens) {
    EXPECT_EQ(capture(printRule).out, kRule);
}

// The message follows the program prefix exactly as given. Braces are not read as format fields,
// and invalid bytes pass through.
TEST(PrintError, PrefixedLineOnStandardErrorVerbatim) {
    const Output output = capture([] { printError("cannot {} read {0} \xff"); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "kelmo-subscription: cannot {} read {0} \xff\n");
}

// Code 1 prints only the message line. An empty title becomes Ok for code 0 and Error for the
// other codes tried. For code 0 the known parameters follow in a fixed order and unknown ones are
// dropped. Uptime goes through parseDecimalInt32 and formatUptime, and text that does not parse is
// shown raw. That includes an empty value and values past int32.
TEST(PrintServiceStatus, Lines) {
    struct Case {
        const char* name;
        ServiceStatus status;
        std::string title;
        std::string expected;
    };
    const Case cases[] = {
        {"code 1 prints only the message",
         {1, "server {down}", {{"version", "2"}, {"uptime", "5"}}},
         "Server health status",
         "Message: server {down}\n"},
        {"code 0, no parameters: the title alone",
         {0, "", {}},
         "Server health status",
         "Server health status\n"},
        {"empty title: Ok", {0, "", {}}, "", "Ok\n"},
        {"empty title, other code: Error", {3, "ignored", {}}, "", "Error\n"},
        {"negative code with empty title", {-1, "", {}}, "", "Error\n"},
        {"parameters in fixed order, others ignored",
         {0,
          "",
          {{"api_version", "v2"},
           {"extra", "x"},
           {"server_name", "srv"},
           {"uptime", "3661"},
           {"version", "1.0"}}},
         "Cleared",
         "Cleared\nVersion: 1.0\nAPI Version: v2\nServer name: srv\nUptime: 1:01:01\n"},
        {"uptime with blanks and sign", {0, "", {{"uptime", " -61"}}}, "T", "T\nUptime: 0:-1:-1\n"},
        {"uptime with trailing text", {0, "", {{"uptime", "90061s"}}}, "T", "T\nUptime: 25:01:01\n"},
        {"uptime not a number shows raw", {0, "", {{"uptime", "soon"}}}, "T", "T\nUptime: soon\n"},
        {"uptime past int32 shows raw", {0, "", {{"uptime", "2147483648"}}}, "T", "T\nUptime: 2147483648\n"},
        {"empty uptime shows raw", {0, "", {{"uptime", ""}}}, "T", "T\nUptime: \n"},
        {"braces in values", {0, "", {{"version", "{}{:d}"}}}, "T", "T\nVersion: {}{:d}\n"},
    };
    for (const Case& c : cases) {
        const Output output = capture([&] { printServiceStatus(c.status, c.title); });
        EXPECT_EQ(output.out, c.expected) << c.name;
        EXPECT_EQ(output.err, "") << c.name;
    }
}

// Only code 2 prints a message line, even an empty one. The Client ID line appears only when a
// uuid parameter is present. Codes other than 0 and 1 show Unknown.
TEST(PrintClientStatus, Lines) {
    struct Case {
        const char* name;
        ClientStatus status;
        std::string expected;
    };
    const Case cases[] = {
        {"registered with id",
         {0, "", {{"uuid", "ab-12"}}},
         "Registration status: Registered\nClient ID: ab-12\n"},
        {"not registered, no id", {1, "ignored", {}}, "Registration status: Not registered\n"},
        {"code 2: message, Unknown, id",
         {2, "no route", {{"uuid", "u"}}},
         "Message: no route\nRegistration status: Unknown\nClient ID: u\n"},
        {"code 2, empty message", {2, "", {}}, "Message: \nRegistration status: Unknown\n"},
        {"unlisted code", {7, "m", {}}, "Registration status: Unknown\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture([&] { printClientStatus(c.status); }).out, c.expected) << c.name;
}

// Product ids print only for code 0. They are joined with commas in sorted string order, so "10"
// comes before "9", and an empty set still prints the label. Code 2 alone puts its message first.
TEST(PrintAttachStatus, Lines) {
    struct Case {
        const char* name;
        AttachStatus status;
        std::string expected;
    };
    const Case cases[] = {
        {"not attached: status only", {1, {"5"}, "m", {}}, "Attach status: Not attached\n"},
        {"attached: ids joined in set order",
         {0, {"9", "10"}, "", {}},
         "Attach status: Attached\nActivated Products: 10,9\n"},
        {"attached, no ids", {0, {}, "", {}}, "Attach status: Attached\nActivated Products: \n"},
        {"code 2: message first",
         {2, {}, "pool {gone}", {}},
         "Message: pool {gone}\nAttach status: Unknown\n"},
        {"unlisted code", {-4, {"1"}, "m", {}}, "Attach status: Unknown\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture([&] { printAttachStatus(c.status); }).out, c.expected) << c.name;
}

// The client lines come first. Each optional block that is present follows, auto attach before
// repositories, and each one starts after a rule.
TEST(PrintRegistrationResult, Blocks) {
    const ClientStatus client{0, "", {{"uuid", "u1"}}};
    const std::string clientLines = "Registration status: Registered\nClient ID: u1\n";
    ReposStatus repos;
    repos.repos["main"].isEnabled = 1;
    // Code 2 with no results still prints a Message line, left empty, and no attach blocks.
    const AutoAttachStatus noResults{2, {}, "", {}};
    // Code 1 with two attach results. Each result is printed after its own rule, after the
    // auto-attach status and its message.
    const AutoAttachStatus twoResults{1, {{0, {"3"}, "", {}}, {1, {}, "x", {}}}, "partly", {}};
    struct Case {
        const char* name;
        std::optional<AutoAttachStatus> autoAttach;
        std::optional<ReposStatus> repos;
        std::string expected;
    };
    const Case cases[] = {
        {"client alone", std::nullopt, std::nullopt, clientLines},
        {"auto attach without results: empty message line, no further rule", noResults, std::nullopt,
         clientLines + kRule + "Auto attach status: No installed products\nMessage: \n"},
        {"auto attach with results", twoResults, std::nullopt,
         clientLines + kRule + "Auto attach status: Not all products activated\nMessage: partly\n" + kRule +
             "Attach status: Attached\nActivated Products: 3\n" + kRule + "Attach status: Not attached\n"},
        {"repositories", std::nullopt, repos,
         clientLines + kRule + "Repository status: Ok\n" + kRule + "main: Enabled\n"},
        {"both", noResults, repos,
         clientLines + kRule + "Auto attach status: No installed products\nMessage: \n" + kRule +
             "Repository status: Ok\n" + kRule + "main: Enabled\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capture([&] { printRegistrationResult(client, c.autoAttach, c.repos); }).out, c.expected)
            << c.name;
    }
}

// Builds a product whose fields other than code, name and parameters are fixed, so each expected
// text differs only in what those three choose. Its message holds braces to show that they are
// printed literally.
ProductStatus product(int32_t code, std::string name, KelmoSubscription::Parameters parameters) {
    ProductStatus status;
    status.code = code;
    status.message = "failed {}";
    status.id = "1001";
    status.name = std::move(name);
    status.serial = "SN-7";
    status.parameters = std::move(parameters);
    status.licenseStartDate = 1709283900;  // 2024-03-01 09:05:00 UTC
    status.licenseEndDate = 1740819600;    // 2025-03-01 09:00:00 UTC
    return status;
}

// Only code 0 prints the serial number, support id, dates and version. Nonzero codes print
// available activations, quantity minus consumed (5 - 7 = -2 here), when both counts parse. The
// grade prints whenever it is present. Code 5 alone puts the message first, an empty name shows
// Unknown, and indent adds two spaces to every line.
TEST(PrintProductStatus, Lines) {
    const ScopedTimeZone utc("UTC");
    const KelmoSubscription::Parameters all{
        {"consumed", "7"}, {"grade", "medium"}, {"quantity", "5"}, {"support_id", "S-1"}, {"version", "3.1"}};
    const std::string activated =
        "Product ID: 1001\nProduct name: OS\nActivation Status: Activated\nSerial number: SN-7\n"
        "Support ID: S-1\nLicense start date: 2024-03-01 09:05:00\nLicense end date: 2025-03-01 09:00:00\n"
        "Version: 3.1\nSecurity mode: Medium\n";
    struct Case {
        const char* name;
        ProductStatus product;
        bool indent;
        std::string expected;
    };
    const Case cases[] = {
        {"activated: details, never available activations", product(0, "OS", all), false, activated},
        {"activated without optional parameters", product(0, "OS", {}), false,
         "Product ID: 1001\nProduct name: OS\nActivation Status: Activated\nSerial number: SN-7\n"
         "License start date: 2024-03-01 09:05:00\nLicense end date: 2025-03-01 09:00:00\n"},
        {"not activated: negative available activations", product(1, "OS", all), false,
         "Product ID: 1001\nProduct name: OS\nActivation Status: Not activated\nAvailable activations: -2\n"
         "Security mode: Medium\n"},
        {"only one count: no available line", product(2, "OS", {{"quantity", "5"}}), false,
         "Product ID: 1001\nProduct name: OS\nActivation Status: Expired\n"},
        {"code 5: message first, no serial or dates", product(5, "OS", {{"support_id", "S"}}), false,
         "Message: failed {}\nProduct ID: 1001\nProduct name: OS\nActivation Status: Unknown\n"},
        {"empty name is Unknown", product(3, "", {}), false,
         "Product ID: 1001\nProduct name: Unknown\nActivation Status: Not found\n"},
        {"grade is case-sensitive", product(4, "OS", {{"grade", "Base"}}), false,
         "Product ID: 1001\nProduct name: OS\nActivation Status: Not installed\nSecurity mode: Unknown\n"},
        {"empty grade", product(4, "OS", {{"grade", ""}}), false,
         "Product ID: 1001\nProduct name: OS\nActivation Status: Not installed\nSecurity mode: Unknown\n"},
        {"name bytes kept as they are", product(1, "\xff{}\xc3", {}), false,
         "Product ID: 1001\nProduct name: \xff{}\xc3\nActivation Status: Not activated\n"},
        {"indent on every product line",
         product(5, "OS", {{"grade", "max"}, {"quantity", "1"}, {"consumed", "0"}}), true,
         "  Message: failed {}\n  Product ID: 1001\n  Product name: OS\n  Activation Status: Unknown\n"
         "  Available activations: 1\n  Security mode: Max\n"},
    };
    for (const Case& c : cases) {
        const Output output = capture([&] { printProductStatus(c.product, c.indent); });
        EXPECT_EQ(output.out, c.expected) << c.name;
        EXPECT_EQ(output.err, "") << c.name;
    }
}

// Each count is read the way parseDecimalInt32 reads it, ignoring text after the digits, so " 5
// pcs" minus "+2" gives 3. A count that does not parse, or lies outside int32, drops the line.
TEST(PrintProductStatus, CountsThatAreNotInt32LeaveOutAvailableActivations) {
    struct Case {
        std::string quantity;
        std::string consumed;
        std::string expected;  // the line after the status line, if any
    };
    const Case cases[] = {
        {"lots", "1", ""},
        {"5", "", ""},
        {"2147483648", "0", ""},
        {"5", "-2147483649", ""},
        {" 5 pcs", "+2", "Available activations: 3\n"},
        // The difference is exact even where int32 arithmetic would overflow.
        {"2147483647", "-2147483648", "Available activations: 4294967295\n"},
        {"-2147483648", "2147483647", "Available activations: -4294967295\n"},
    };
    for (const Case& c : cases) {
        const ProductStatus status = product(1, "OS", {{"quantity", c.quantity}, {"consumed", c.consumed}});
        EXPECT_EQ(capture([&] { printProductStatus(status, false); }).out,
                  "Product ID: 1001\nProduct name: OS\nActivation Status: Not activated\n" + c.expected)
            << c.quantity << " - " << c.consumed;
    }
}

// EST5 is five hours behind UTC with no daylight saving. Second 0 therefore prints as 19:00:00 on
// the day before, and -1 prints one second earlier.
TEST(PrintProductStatus, LicenseDatesInLocalTime) {
    const ScopedTimeZone eastern("EST5");
    ProductStatus status = product(0, "OS", {});
    status.licenseStartDate = 0;
    status.licenseEndDate = -1;
    EXPECT_EQ(capture([&] { printProductStatus(status, false); }).out,
              "Product ID: 1001\nProduct name: OS\nActivation Status: Activated\nSerial number: SN-7\n"
              "License start date: 1969-12-31 19:00:00\nLicense end date: 1969-12-31 18:59:59\n");
}

// Instants that cannot be converted to a calendar date print as their raw count of seconds.
TEST(PrintProductStatus, DatesOutsideTheCalendarShowSeconds) {
    const ScopedTimeZone utc("UTC");
    ProductStatus status = product(0, "OS", {});
    status.licenseStartDate = INT64_MIN;
    status.licenseEndDate = INT64_MAX;
    EXPECT_EQ(capture([&] { printProductStatus(status, false); }).out,
              "Product ID: 1001\nProduct name: OS\nActivation Status: Activated\nSerial number: SN-7\n"
              "License start date: -9223372036854775808\nLicense end date: 9223372036854775807\n");
}

// A catalogue made for one test under the built-in C.UTF-8 locale, where
// LANGUAGE picks it; the locale, the variable and the binding are put back.
class ScopedCatalogue {
   public:
    // Compiles the catalogue with msgfmt into xx/LC_MESSAGES/kelmo-subscription.mo under a fresh
    // temporary directory. Any failed step returns before active_ is set, which leaves the
    // process's locale and binding unchanged so the test can skip.
    explicit ScopedCatalogue(const std::string& po) {
        char pattern[] = "/tmp/kelmo-catalogue-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::filesystem::path messages = dir_ / "xx" / "LC_MESSAGES";
        std::filesystem::create_directories(messages);
        std::ofstream(dir_ / "test.po") << po;
        const std::string compile = "msgfmt -o '" + (messages / "kelmo-subscription.mo").string() + "' '" +
                                    (dir_ / "test.po").string() + "' 2>/dev/null";
        if (std::system(compile.c_str()) != 0) return;
        // Passing null to bindtextdomain only queries the current directory, which is saved here
        // for the destructor.
        if (const char* bound = bindtextdomain(kTextDomain, nullptr)) savedBinding_ = bound;
        if (const char* locale = std::setlocale(LC_ALL, nullptr)) savedLocale_ = locale;
        // The old locale is saved before the switch to C.UTF-8, and LANGUAGE then selects the xx
        // catalogue.
        if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) return;
        setenv("LANGUAGE", "xx", 1);
        bindtextdomain(kTextDomain, dir_.c_str());
        active_ = true;
    }
    // The locale, the variable and the binding are put back only if the constructor changed them.
    // The directory is removed whenever it was created.
    ~ScopedCatalogue() {
        if (active_) {
            unsetenv("LANGUAGE");
            std::setlocale(LC_ALL, savedLocale_.c_str());
            bindtextdomain(kTextDomain, savedBinding_.c_str());
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool active() const { return active_; }

   private:
    std::filesystem::path dir_;
    std::string savedBinding_;
    // Falls back to the C locale when the current one could not be queried.
    std::string savedLocale_ = "C";
    bool active_ = false;
};

// A translation whose placeholders do not fit its argument falls back to the untranslated message
// id, line by line. Here that means {:d} given text, or two {} for one value. "Produktname: {}"
// fits, so it is printed beside the untranslated Product ID.
TEST(PrintProductStatus, TranslationThatDoesNotFitFallsBackToTheMessageId) {
    const ScopedCatalogue catalogue(
        "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
        "msgid \"Product ID: {}\"\nmsgstr \"Produkt-ID: {:d}\"\n\n"
        "msgid \"Product name: {}\"\nmsgstr \"Produktname: {}\"\n\n"
        "msgid \"Pool ID: {}\"\nmsgstr \"Pool {} {}\"\n\n"
        "msgid \"Message: {}\"\nmsgstr \"Meldung: {:d}\"\n");
    if (!catalogue.active()) GTEST_SKIP() << "needs msgfmt and the C.UTF-8 locale";
    EXPECT_EQ(capture([] { printProductStatus(product(3, "OS", {}), false); }).out,
              "Product ID: 1001\nProduktname: OS\nActivation Status: Not found\n");
    EXPECT_EQ(capture([] {
                  printPools({{"7", {product(3, "OS", {})}}});
              }).out,
              "Pool ID: 7\n  Product ID: 1001\n  Produktname: OS\n  Activation Status: Not found\n");
    // A line written through I18n rather than a listing.
    EXPECT_EQ(capture([] {
                  // "Meldung: {:d}" does not fit a text message, so the English message id is
                  // printed.
                  printServiceStatus(ServiceStatus{1, "down", {}}, "Health");
              }).out,
              "Message: down\n");
}

// Under a catalogue that marks every message with "##", every line a
// renderer writes must be marked: a line without the mark was written without
// its translation. The rule is the one line that is not text; a title comes
// translated from the caller.
TEST(TextRenderers, EveryLineIsTranslated) {
    // Reads the pseudo catalogue at the path KELMO_PSEUDO_PO gives. An empty read fails the test
    // instead of letting it pass with nothing checked.
    std::ifstream in(KELMO_PSEUDO_PO);
    const std::string po((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(po.empty()) << KELMO_PSEUDO_PO;
    const ScopedCatalogue catalogue(po);
    if (!catalogue.active()) GTEST_SKIP() << "needs msgfmt and the C.UTF-8 locale";
    // Code 1 with one enabled and one not-added repository, so the message, the rule and both
    // state words are printed.
    ReposStatus withRepos{1, {}, "no cert", {}};
    withRepos.repos["a"].isEnabled = 1;
    withRepos.repos["b"].isEnabled = -1;
    ProductStatus activated = product(0, "OS", {});
    AttachStatus attached{0, {"1001"}, "", {}};
    struct Case {
        const char* name;
        std::function<void()> print;
    };
    const Case cases[] = {
        {"service status",
         [] {
             printServiceStatus(ServiceStatus{0, "", {}}, "##Health");
         }},
        {"service failure",
         [] {
             // Code 1 prints only the message, so this unmarked title never reaches the output.
             printServiceStatus(ServiceStatus{1, "down", {}}, "Health");
         }},
        {"client status",
         [] {
             printClientStatus(ClientStatus{0, "", {}});
         }},
        {"attach status", [&] { printAttachStatus(attached); }},
        {"product status", [&] { printProductStatus(activated, false); }},
        {"product failure", [] { printProductStatus(product(3, "OS", {}), true); }},
        {"pools",
         [&] {
             printPools({{"7", {activated}}});
         }},
        {"no pools", [] { printPools({}); }},
        {"repository entries", [&] { printRepoEntries(withRepos.repos, RepoListTypes::Local); }},
        {"repository status", [&] { printReposStatus(withRepos); }},
        {"repository status ok",
         [] {
             printReposStatus(ReposStatus{0, {}, "", {}});
         }},
    };
    for (const Case& c : cases) {
        const Output output = capture(c.print);
        // An empty output would pass the line check with nothing to check, so it fails the case.
        ASSERT_FALSE(output.out.empty()) << c.name;
        std::size_t start = 0;
        // Splits the output at each line feed and checks every line except the rule for the mark.
        while (start < output.out.size()) {
            const std::size_t end = output.out.find('\n', start);
            const std::string line = output.out.substr(start, end - start);
            if (line + "\n" != kRule) {
                EXPECT_NE(line.find("##"), std::string::npos) << c.name << ": " << line;
            }
            start = end + 1;
        }
    }
}

// Products are separated by one empty line, with none before the first or after the last. An empty
// list prints nothing.
TEST(PrintProductList, OneEmptyLineBetweenProducts) {
    const ProductStatus a = product(3, "A", {});
    const ProductStatus b = product(3, "B", {});
    const std::string blockA = "Product ID: 1001\nProduct name: A\nActivation Status: Not found\n";
    const std::string blockB = "Product ID: 1001\nProduct name: B\nActivation Status: Not found\n";
    struct Case {
        const char* name;
        ProductList products;
        std::string expected;
    };
    const Case cases[] = {
        {"empty list prints nothing", {}, ""},
        {"one product", {a}, blockA},
        {"three products in list order", {b, a, b}, blockB + "\n" + blockA + "\n" + blockB},
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture([&] { printProductList(c.products, false); }).out, c.expected) << c.name;
}

// Key "0" holds the installed products. When it is present every other key is ignored, and its
// products print unindented, or a notice prints if its list is empty. Without it, each pool prints
// its ID and its indented products, in string key order ("100" before "20"), with an empty line
// between pools.
TEST(PrintPools, Lines) {
    const ProductStatus a = product(3, "A", {});
    const ProductStatus b = product(1, "B", {});
    const std::string plainA = "Product ID: 1001\nProduct name: A\nActivation Status: Not found\n";
    const std::string indentedA = "  Product ID: 1001\n  Product name: A\n  Activation Status: Not found\n";
    const std::string indentedB =
        "  Product ID: 1001\n  Product name: B\n  Activation Status: Not activated\n";
    struct Case {
        const char* name;
        PoolMap pools;
        std::string expected;
    };
    const Case cases[] = {
        {"empty map", {}, "There are no available pools\n"},
        {"installed products, empty, other keys ignored",
         {{"", {a}}, {"0", {}}, {"7", {a}}},
         "There are no installed products on the system\n"},
        {"installed products unindented, other keys ignored",
         {{"0", {a, a}}, {"7", {b}}},
         plainA + "\n" + plainA},
        {"pools in key order, blank line between",
         {{"20", {b}}, {"100", {a, b}}},
         "Pool ID: 100\n" + indentedA + "\n" + indentedB + "\nPool ID: 20\n" + indentedB},
        {"pool without products", {{"5", {}}, {"6", {a}}}, "Pool ID: 5\n\nPool ID: 6\n" + indentedA},
    };
    for (const Case& c : cases) EXPECT_EQ(capture([&] { printPools(c.pools); }).out, c.expected) << c.name;
}

// The Enabled and Disabled listings print names only. Every other type prints each name with its
// state word: 1 Enabled, 0 Disabled, -1 Not added, anything else Unknown. Names follow the map's
// order.
TEST(PrintRepoEntries, NamesAloneOrWithState) {
    std::map<std::string, ReposStatus::Info> repos;
    repos["zeta"].isEnabled = 1;
    repos["alpha"].isEnabled = -1;
    repos["mid"].isEnabled = 0;
    repos["odd"].isEnabled = 3;
    const std::string withState = "alpha: Not added\nmid: Disabled\nodd: Unknown\nzeta: Enabled\n";
    const std::string namesOnly = "alpha\nmid\nodd\nzeta\n";
    struct Case {
        RepoListTypes type;
        std::string expected;
    };
    const Case cases[] = {
        {RepoListTypes::Available, withState},      {RepoListTypes::Enabled, namesOnly},
        {RepoListTypes::Disabled, namesOnly},       {RepoListTypes::Local, withState},
        {static_cast<RepoListTypes>(9), withState},
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture([&] { printRepoEntries(repos, c.type); }).out, c.expected) << c.type;
    // No repositories print nothing, not even an empty line.
    EXPECT_EQ(capture([] { printRepoEntries({}, RepoListTypes::Local); }).out, "");
}

// The message line comes before a failure status only, and a message with code 0 is dropped.
// Repositories, when there are any, follow a rule with their state words.
TEST(PrintReposStatus, Lines) {
    ReposStatus withRepos{1, {}, "no {cert}", {}};
    withRepos.repos["b"].isEnabled = 0;
    withRepos.repos["a"].isEnabled = 1;
    struct Case {
        const char* name;
        ReposStatus status;
        std::string expected;
    };
    const Case cases[] = {
        {"ok, no repositories", {0, {}, "ignored", {}}, "Repository status: Ok\n"},
        {"failure with repositories", withRepos,
         "Message: no {cert}\nRepository status: Error\n" + kRule + "a: Enabled\nb: Disabled\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture([&] { printReposStatus(c.status); }).out, c.expected) << c.name;
}

}  // namespace
