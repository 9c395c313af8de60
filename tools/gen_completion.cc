// Writes the bash completion script of kelmo-subscription by walking the
// command tree that Application builds, so that completion cannot drift from
// the command line: kelmo-gen-completion OUTPUT
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/application.h"

namespace {

// What the word after an option is: nothing (a flag), one value, a file
// name, or one or more values.
enum class Kind { Flag, Value, File, List };

struct OptionEntry {
    std::vector<std::string> names;  // "-j", "--json", in help order
    Kind kind = Kind::Flag;
    std::vector<size_t> excludes;  // indices into the command's options
};

struct CommandEntry {
    std::string name;  // empty for the root
    std::vector<OptionEntry> options;
};

const char* kindWord(Kind kind) {
    switch (kind) {
        case Kind::Flag: return "flag";
        case Kind::Value: return "value";
        case Kind::File: return "file";
        case Kind::List: return "list";
    }
    return "flag";
}

Kind kindOf(const CLI::Option& option) {
    if (option.get_expected_max() == 0) return Kind::Flag;
    if (option.get_items_expected_max() > 1) return Kind::List;
    const std::string type = option.get_type_name();
    return type == "FILE" || type == "PATH" ? Kind::File : Kind::Value;
}

// Options in the order they were added, which is the help order; hidden
// ones (no group) are left out as the help leaves them out.
CommandEntry describe(const CLI::App& app, const std::string& name) {
    CommandEntry command{name, {}};
    const std::vector<const CLI::Option*> options =
        app.get_options([](const CLI::Option* option) { return !option->get_group().empty(); });
    std::map<const CLI::Option*, size_t> index;
    for (const CLI::Option* option : options) {
        if (option->get_snames().empty() && option->get_lnames().empty()) {
            throw std::runtime_error("positional arguments are not supported: " + option->get_name(true));
        }
        OptionEntry entry;
        for (const std::string& s : option->get_snames()) entry.names.push_back("-" + s);
        for (const std::string& l : option->get_lnames()) entry.names.push_back("--" + l);
        entry.kind = kindOf(*option);
        index[option] = command.options.size();
        command.options.push_back(entry);
    }
    // Exclusion goes both ways on the command line, whichever side declared it.
    for (const CLI::Option* option : options) {
        for (const CLI::Option* other : option->get_excludes()) {
            const auto found = index.find(other);
            if (found == index.end()) continue;
            command.options[index[option]].excludes.push_back(found->second);
            command.options[found->second].excludes.push_back(index[option]);
        }
    }
    for (OptionEntry& entry : command.options) {
        std::sort(entry.excludes.begin(), entry.excludes.end());
        entry.excludes.erase(std::unique(entry.excludes.begin(), entry.excludes.end()), entry.excludes.end());
    }
    return command;
}

std::string join(const std::vector<std::string>& words, const char* separator = " ") {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

void writeTree(std::ostream& out, const std::vector<CommandEntry>& commands) {
    out << "# Sets names, kinds and excludes of the options of command $1 (\"\" is\n"
           "# the root), in help order: names holds each option's names, kinds\n"
           "# what follows it (flag, value, file or list), excludes the indices of\n"
           "# the options it cannot be given with.\n"
           "_kelmo_subscription_tree() {\n"
           "    case $1 in\n";
    for (const CommandEntry& command : commands) {
        std::vector<std::string> names;
        std::vector<std::string> kinds;
        std::vector<std::string> excludes;
        for (const OptionEntry& option : command.options) {
            names.push_back("\"" + join(option.names) + "\"");
            kinds.push_back(kindWord(option.kind));
            std::vector<std::string> indices;
            for (size_t i : option.excludes) indices.push_back(std::to_string(i));
            excludes.push_back("\"" + join(indices) + "\"");
        }
        out << "        " << (command.name.empty() ? "\"\"" : command.name) << ")\n"
            << "            names=(" << join(names) << ")\n"
            << "            kinds=(" << join(kinds) << ")\n"
            << "            excludes=(" << join(excludes) << ")\n"
            << "            ;;\n";
    }
    out << "    esac\n"
           "}\n\n";
}

// The part that does not depend on the tree.
constexpr const char* kCompletionFunction =
    R"(# The index of the option named $1 in names, in _kelmo_subscription_index;
# -1 when no option has that name.
_kelmo_subscription_find() {
    local j name
    _kelmo_subscription_index=-1
    for ((j = 0; j < ${#names[@]}; j++)); do
        for name in ${names[j]}; do
            if [[ $name == "$1" ]]; then
                _kelmo_subscription_index=$j
                return
            fi
        done
    done
}

_kelmo_subscription() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local subcommands="@SUBCOMMANDS@"
    local sub="" first=1 i j k word expecting=""
    local _kelmo_subscription_index
    local -a names kinds excludes used candidates
    COMPREPLY=()

    # The root takes only flags, so the first subcommand name is the subcommand.
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ " $subcommands " == *" ${COMP_WORDS[i]} "* ]]; then
            sub=${COMP_WORDS[i]}
            first=$((i + 1))
            break
        fi
    done
    _kelmo_subscription_tree "$sub"

    # Which options the words so far gave, and whether the word being
    # completed is the value of one. "--file=x" may come as "--file" "=" "x".
    for ((i = first; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == "=" ]]; then
            continue
        elif [[ -n $expecting ]]; then
            expecting=""
            continue
        elif [[ $word != -* ]]; then
            continue
        fi
        _kelmo_subscription_find "${word%%=*}"
        k=$_kelmo_subscription_index
        if ((k >= 0)); then
            used[k]=1
            [[ ${kinds[k]} != flag && $word != *=* ]] && expecting=${kinds[k]}
        elif [[ $word == -[!-]?* ]]; then
            # Short options run together: -jv, or -p42 (an option and its value).
            for ((j = 1; j < ${#word}; j++)); do
                _kelmo_subscription_find "-${word:j:1}"
                k=$_kelmo_subscription_index
                ((k < 0)) && break
                used[k]=1
                if [[ ${kinds[k]} != flag ]]; then
                    ((j == ${#word} - 1)) && expecting=${kinds[k]}
                    break
                fi
            done
        fi
    done
    if [[ $cur == "=" ]]; then
        cur=""
    fi

    if [[ -n $expecting ]]; then
        if [[ $expecting == file ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
    fi
    if [[ $cur != -* ]]; then
        # A word that is no option: the subcommand at the root; after it a
        # further value of a list option, free text. An empty word after the
        # subcommand gets its options.
        [[ -z $sub ]] && COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
        [[ -n $sub && -z $cur ]] || return 0
    fi

    # Options not given yet (a list option may come again), and none that a
    # given option excludes.
    for ((j = 0; j < ${#names[@]}; j++)); do
        [[ -n ${used[j]} && ${kinds[j]} != list ]] && continue
        for k in ${excludes[j]}; do
            [[ -n ${used[k]} ]] && continue 2
        done
        candidates+=(${names[j]})
    done
    COMPREPLY=($(compgen -W "${candidates[*]}" -- "$cur"))
    return 0
}

complete -F _kelmo_subscription kelmo-subscription
)";

void writeBash(std::ostream& out, const std::vector<CommandEntry>& commands) {
    std::vector<std::string> subcommands;
    for (const CommandEntry& command : commands) {
        if (!command.name.empty()) subcommands.push_back(command.name);
    }
    out << "# Bash completion of kelmo-subscription: subcommands and their options.\n"
           "# Generated by kelmo-gen-completion from the tool's command tree; do not edit.\n\n";
    writeTree(out, commands);
    std::string function = kCompletionFunction;
    const std::string marker = "@SUBCOMMANDS@";
    function.replace(function.find(marker), marker.size(), join(subcommands));
    out << function;
}

std::vector<CommandEntry> walk(const Application& app) {
    std::vector<CommandEntry> commands{describe(app, "")};
    for (const OptionEntry& option : commands.front().options) {
        // The root's words are read as flags up to the subcommand name.
        if (option.kind != Kind::Flag)
            throw std::runtime_error("a root option takes a value: " + option.names[0]);
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (!sub->get_subcommands([](const CLI::App*) { return true; }).empty()) {
            throw std::runtime_error("nested subcommands are not supported: " + sub->get_name());
        }
        commands.push_back(describe(*sub, sub->get_name()));
    }
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kelmo-gen-completion OUTPUT\n";
        return 2;
    }
    try {
        const Application app;
        std::ofstream out(argv[1]);
        writeBash(out, walk(app));
        out.close();
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    } catch (const std::exception& error) {
        std::cerr << "kelmo-gen-completion: " << error.what() << '\n';
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
