// Exact bytes of the repository listings and switches and of the settings
// results, on standard output and standard error.
#include "output/repos_config_renderer.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"

namespace {

using InterfaceCandidates::ConfigStatus;
using InterfaceCandidates::Repos::Command;
using InterfaceCandidates::Repos::RepoListTypes;
using ReposStatus = InterfaceCandidates::Repos::Status;

ReposStatus repos(int32_t code, std::string message, std::map<std::string, int32_t> states) {
    ReposStatus status;
    status.code = code;
    status.message = std::move(message);
    for (const auto& [name, state] : states) status.repos[name].isEnabled = state;
    return status;
}

// Each case runs printReposList on one status and list type and compares standard output and
// standard error byte for byte, so a change in a heading, a newline or the stream chosen shows up
// as a failure.
TEST(PrintReposList, HeadingsEntriesAndNotices) {
    // The entries are given as b, a, c, d but expected as a, b, c, d, so the listing follows the
    // key order of the repos map. The states show the mapping: 1 reads Enabled, 0 Disabled, -1 Not
    // added, and any other value, here 5, reads Unknown.
    const ReposStatus some = repos(0, "", {{"b", 0}, {"a", 1}, {"c", -1}, {"d", 5}});
    struct Case {
        const char* name;
        ReposStatus status;
        RepoListTypes type;
        Output expected;
    };
    // A nonzero code prints only the message, with braces passed through literally. An empty list
    // prints its notice on standard error and nothing on standard output. Enabled and Disabled
    // print bare names, even for entries whose state does not match the heading. The out-of-range
    // type 8 gives an empty heading line, and with no entries a bare newline on standard error.
    const Case cases[] = {
        {"failure: message on stderr only",
         repos(2, "no {net}", {{"a", 1}}),
         RepoListTypes::Available,
         {"", "no {net}\n"}},
        {"available with state words",
         some,
         RepoListTypes::Available,
         {"Available repositories:\na: Enabled\nb: Disabled\nc: Not added\nd: Unknown\n", ""}},
        {"enabled: names alone", some, RepoListTypes::Enabled, {"Enabled repositories:\na\nb\nc\nd\n", ""}},
        {"disabled: names alone",
         some,
         RepoListTypes::Disabled,
         {"Disabled repositories:\na\nb\nc\nd\n", ""}},
        {"local with state words",
         some,
         RepoListTypes::Local,
         {"Local repositories:\na: Enabled\nb: Disabled\nc: Not added\nd: Unknown\n", ""}},
        {"empty available",
         repos(0, "", {}),
         RepoListTypes::Available,
         {"", "There are no available repositories\n"}},
        {"empty enabled",
         repos(0, "", {}),
         RepoListTypes::Enabled,
         {"", "There are no enabled repositories\n"}},
        {"empty disabled",
         repos(0, "", {}),
         RepoListTypes::Disabled,
         {"", "There are no disabled repositories\n"}},
        {"empty local", repos(0, "", {}), RepoListTypes::Local, {"", "There are no local repositories\n"}},
        {"unlisted type: empty heading and notice",
         some,
         static_cast<RepoListTypes>(8),
         {"\na: Enabled\nb: Disabled\nc: Not added\nd: Unknown\n", ""}},
        {"unlisted type, empty list", repos(0, "", {}), static_cast<RepoListTypes>(8), {"", "\n"}},
    };
    // The case name is streamed into each expectation so that a failure reports which case broke.
    for (const Case& c : cases) {
        const Output output = capture([&] { printReposList(c.status, c.type); });
        EXPECT_EQ(output.out, c.expected.out) << c.name;
        EXPECT_EQ(output.err, c.expected.err) << c.name;
    }
}

// One command result goes to standard output on success and to standard error on failure.
TEST(PrintReposCommandResult, SwitchedOrFailed) {
    struct Case {
        const char* name;
        ReposStatus status;
        Command command;
        Output expected;
    };
    // The verb comes from the command, not from the entry's state: "failure to disable" has state
    // 1. Any command other than Enable reads as disable. With two entries, the first map key ("a",
    // sorted before "b") names the repository. With no entries the name is printed empty.
    const Case cases[] = {
        {"enabled", repos(0, "", {{"main", 1}}), Command::Enable, {"Repository main was enabled\n", ""}},
        {"disabled", repos(0, "", {{"main", 0}}), Command::Disable, {"Repository main was disabled\n", ""}},
        {"other command value reads as disable",
         repos(0, "", {{"x", 0}}),
         static_cast<Command>(4),
         {"Repository x was disabled\n", ""}},
        {"the first entry names the repository",
         repos(0, "", {{"b", 1}, {"a", 1}}),
         Command::Enable,
         {"Repository a was enabled\n", ""}},
        {"failure to enable",
         repos(1, "not {found}", {{"main", -1}}),
         Command::Enable,
         {"", "Error to enable repository main: not {found}\n"}},
        {"failure to disable",
         repos(3, "busy", {{"main", 1}}),
         Command::Disable,
         {"", "Error to disable repository main: busy\n"}},
        // No entry: the name is empty rather than read past the map.
        {"no entry, success", repos(0, "", {}), Command::Enable, {"Repository  was enabled\n", ""}},
        {"no entry, failure",
         repos(1, "gone", {}),
         Command::Disable,
         {"", "Error to disable repository : gone\n"}},
    };
    // Each case is captured separately, so output from one case cannot leak into the next.
    for (const Case& c : cases) {
        const Output output = capture([&] { printReposCommandResult(c.status, c.command); });
        EXPECT_EQ(output.out, c.expected.out) << c.name;
        EXPECT_EQ(output.err, c.expected.err) << c.name;
    }
}

// The results are printed in vector order, not sorted: b comes before a. Successes go to standard
// output and the failure goes to standard error. An empty vector prints nothing on either stream.
TEST(PrintReposCommandResults, EachInCallOrder) {
    const std::vector<ReposStatus> results{repos(0, "", {{"b", 1}}), repos(1, "denied", {{"c", 0}}),
                                           repos(0, "", {{"a", 1}})};
    const Output output = capture([&] { printReposCommandResults(results, Command::Enable); });
    EXPECT_EQ(output.out, "Repository b was enabled\nRepository a was enabled\n");
    EXPECT_EQ(output.err, "Error to enable repository c: denied\n");
    const Output none = capture([] { printReposCommandResults({}, Command::Disable); });
    EXPECT_EQ(none.out + none.err, "");
}

// The values map is keyed by {section, key} pairs, so the listing comes out as main.org,
// main.server, net.timeout, whatever order they were inserted in.
TEST(PrintConfigStatus, ByCommand) {
    ConfigStatus withValues;
    withValues.message = "checked";
    withValues.values[{"net", "timeout"}] = "30";
    withValues.values[{"main", "server"}] = "a\"b";
    withValues.values[{"main", "org"}] = "";
    // failedList copies withValues, so the List failure case still has lines to print before its
    // message.
    ConfigStatus failedList = withValues;
    failedList.code = 2;
    failedList.message = "unreadable {file}";
    // Values are quoted but not escaped: the value a"b prints as "a"b", and the empty value prints
    // as two quote marks.
    const std::string lines = "main.org=\"\"\nmain.server=\"a\"b\"\nnet.timeout=\"30\"\n";
    struct Case {
        const char* name;
        ConfigStatus status;
        ConfigStatus::Command command;
        Output expected;
    };
    // Set prints the message on standard error whatever the code, ending the line even when the
    // message is empty. Get prints nothing, and Commit prints only on a nonzero code. List prints
    // the lines on standard output, then the message on standard error when the code is nonzero.
    // Validate puts the message and then the lines all on standard error. Command 9 prints
    // nothing, even for a failed status.
    const Case cases[] = {
        {"set: message on stderr whatever the code",
         ConfigStatus{0, {}, "", "Cannot set option \"a.b\""},
         ConfigStatus::Set,
         {"", "Cannot set option \"a.b\"\n"}},
        {"set with empty message still ends a line", ConfigStatus{}, ConfigStatus::Set, {"", "\n"}},
        {"get prints nothing", withValues, ConfigStatus::Get, {"", ""}},
        {"commit success prints nothing", withValues, ConfigStatus::Commit, {"", ""}},
        {"commit failure", ConfigStatus{1, {}, "", "read-only"}, ConfigStatus::Commit, {"", "read-only\n"}},
        {"list", withValues, ConfigStatus::List, {lines, ""}},
        {"list failure: lines, then the message",
         failedList,
         ConfigStatus::List,
         {lines, "unreadable {file}\n"}},
        {"empty list prints nothing", ConfigStatus{}, ConfigStatus::List, {"", ""}},
        {"validate: message, then lines, all on stderr",
         withValues,
         ConfigStatus::Validate,
         {"", "checked\n" + lines}},
        {"unlisted command prints nothing", failedList, static_cast<ConfigStatus::Command>(9), {"", ""}},
    };
    // The same byte-exact comparison as above, with one capture per case.
    for (const Case& c : cases) {
        const Output output = capture([&] { printConfigStatus(c.status, c.command); });
        EXPECT_EQ(output.out, c.expected.out) << c.name;
        EXPECT_EQ(output.err, c.expected.err) << c.name;
    }
}

// A setting line is section.key, followed by ="value" only when a value is present. Quotes and
// backslashes are copied unescaped. Empty parts give just ".", and a dotted section such as a.b is
// joined as is.
TEST(FormatSettingLine, SectionKeyAndQuotedValue) {
    struct Case {
        std::string section;
        std::string key;
        std::optional<std::string> value;
        std::string expected;
    };
    const Case cases[] = {
        {"main", "server", std::string("abc"), "main.server=\"abc\""},
        {"main", "server", std::nullopt, "main.server"},
        {"main", "server", std::string(""), "main.server=\"\""},
        {"main", "server", std::string("say \"hi\"\\n"), "main.server=\"say \"hi\"\\n\""},
        {"", "", std::nullopt, "."},
        {"a.b", "c", std::string("{}"), "a.b.c=\"{}\""},
    };
    // The expected string doubles as the label of a failing case.
    for (const Case& c : cases)
        EXPECT_EQ(formatSettingLine(c.section, c.key, c.value), c.expected) << c.expected;
}

}  // namespace
