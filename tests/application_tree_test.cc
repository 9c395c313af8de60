// The tree built for one run must show and accept what the whole tree does.
#include "app/application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The library keeps an option's needs and exclusions in sets ordered by
// address, so their order in the help depends on the heap: compare them as
// sets.
std::string withSortedLists(const std::string& help) {
    std::istringstream lines(help);
    std::string result;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> list;
        std::string word;
        auto flush = [&] {
            std::sort(list.begin(), list.end());
            for (const std::string& item : list) result += " " + item;
            list.clear();
        };
        bool inList = false;
        while (words >> word) {
            if (word == "Needs:" || word == "Excludes:") {
                flush();
                result += " " + word;
                inList = true;
            } else if (inList && word.rfind("--", 0) == 0) {
                list.push_back(word);
            } else {
                flush();
                inList = false;
                result += " " + word;
            }
        }
        flush();
        result += "\n";
    }
    return result;
}

std::vector<std::string> subcommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

TEST(ApplicationTree, RootHelpIsTheSameWhateverIsNamed) {
    const Application whole;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-vh"}, {"-j", "--help"}, {"status", "-h"}}) {
        const Application one(words);
        EXPECT_EQ(one.help(), whole.help()) << words[0];
        EXPECT_EQ(subcommandNames(one), subcommandNames(whole)) << words[0];
    }
}

TEST(ApplicationTree, NamedSubcommandIsBuiltInFull) {
    const Application whole;
    for (const std::string& name : subcommandNames(whole)) {
        const Application one(std::vector<std::string>{"-j", name, "-h"});
        EXPECT_EQ(withSortedLists(one.get_subcommand(name)->help()),
                  withSortedLists(whole.get_subcommand(name)->help()))
            << name;
        EXPECT_EQ(one.get_subcommand(name)->get_options().size(),
                  whole.get_subcommand(name)->get_options().size())
            << name;
        // The others stay bare: a help flag at most.
        for (const std::string& other : subcommandNames(whole)) {
            if (other == name) continue;
            EXPECT_LE(one.get_subcommand(other)->get_options().size(), 1u) << name << " built " << other;
        }
    }
}

TEST(ApplicationTree, ParsesAsTheWholeTree) {
    // Every line ends the parse with an error, help or version, so no
    // command runs against the machine.
    const std::vector<std::vector<std::string>> lines = {
        {"status", "-c", "-a"},
        {"status", "-l", "-p", "1"},
        {"attach"},
        {"config", "-g"},
        {"repos", "-e"},
        {"nosuch"},
        {"-x"},
        {"register", "-u"},
        {"export", "-x"},
        {"remove", "--bad"},
        {},
        {"-V"},
        {"status", "--help"},
        {"--help"},
        {"health", "status"},
        {"-j", "clear", "-q"},
        {"-vh"},
        {"-hj", "status"},
        {"-h", "attach"},
        {"--he"},
    };
    for (const auto& line : lines) {
        // What the library writes for the error, help or version, as the
        // tool does.
        auto run = [&line](Application& app) {
            std::vector<std::string> args(line.rbegin(), line.rend());
            try {
                app.parse(args);
            } catch (const CLI::ParseError& error) {
                std::ostringstream out;
                std::ostringstream err;
                const int status = app.exit(error, out, err);
                return std::to_string(status) + "\n" + withSortedLists(out.str()) +
                       withSortedLists(err.str());
            }
            return std::string("parsed");
        };
        Application whole;
        Application one(line);
        std::string label;
        for (const std::string& word : line) label += word + " ";
        const std::string result = run(whole);
        EXPECT_NE(result, "parsed") << label;
        EXPECT_EQ(run(one), result) << label;
    }
}

}  // namespace
