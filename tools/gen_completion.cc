// Writes the bash, zsh and fish completions of kelmo-subscription from one
// walk of the command tree that Application builds, so that completion cannot
// drift from the command line: kelmo-gen-completion BASH ZSH FISH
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
    std::string source;            // where its values come from; empty: free text
    std::vector<size_t> excludes;  // indices into the command's options
    std::vector<size_t> needs;     // indices, with the needs of the needed ones
};

struct CommandEntry {
    std::string name;  // empty for the root
    std::vector<OptionEntry> options;
};

// The values of an option that the tool can list itself at completion time;
// each source is a case of the shells' value functions below. A file option
// not named here completes any file name.
struct ValueSource {
    const char* command;
    const char* option;
    const char* source;
};

constexpr ValueSource kValueSources[] = {
    {"attach", "--pool-id", "pools"},        {"status", "--pool-id", "pools"},
    {"remove", "--pool-id", "pools"},        {"status", "--product-id", "products"},
    {"export", "--product-id", "products"},  {"repos", "--enable", "repos"},
    {"repos", "--disable", "enabled-repos"}, {"config", "--get", "settings"},
    {"config", "--set", "settings="},        {"import", "--file", "archives"},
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

std::string sourceOf(const std::string& command, const OptionEntry& option) {
    for (const ValueSource& entry : kValueSources) {
        if (command == entry.command &&
            std::find(option.names.begin(), option.names.end(), entry.option) != option.names.end())
            return entry.source;
    }
    return option.kind == Kind::File ? "files" : "";
}

// Every index reachable from start through needs, start excluded.
std::vector<size_t> closure(const std::vector<std::vector<size_t>>& direct, size_t start) {
    std::vector<size_t> found;
    std::vector<size_t> pending = direct[start];
    while (!pending.empty()) {
        const size_t next = pending.back();
        pending.pop_back();
        if (next == start || std::find(found.begin(), found.end(), next) != found.end()) continue;
        found.push_back(next);
        pending.insert(pending.end(), direct[next].begin(), direct[next].end());
    }
    std::sort(found.begin(), found.end());
    return found;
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
        entry.source = sourceOf(name, entry);
        index[option] = command.options.size();
        command.options.push_back(entry);
    }
    // Exclusion goes both ways on the command line, whichever side declared it.
    std::vector<std::vector<size_t>> needs(options.size());
    for (const CLI::Option* option : options) {
        for (const CLI::Option* other : option->get_excludes()) {
            const auto found = index.find(other);
            if (found == index.end()) continue;
            command.options[index[option]].excludes.push_back(found->second);
            command.options[found->second].excludes.push_back(index[option]);
        }
        for (const CLI::Option* other : option->get_needs()) {
            const auto found = index.find(other);
            if (found != index.end()) needs[index[option]].push_back(found->second);
        }
    }
    for (size_t i = 0; i < command.options.size(); ++i) {
        OptionEntry& entry = command.options[i];
        std::sort(entry.excludes.begin(), entry.excludes.end());
        entry.excludes.erase(std::unique(entry.excludes.begin(), entry.excludes.end()), entry.excludes.end());
        entry.needs = closure(needs, i);
    }
    return command;
}

std::string join(const std::vector<std::string>& words, const char* separator = " ") {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// Indices as one word of a shell array; fish counts from 1.
std::string indices(const std::vector<size_t>& values, size_t base) {
    std::vector<std::string> words;
    for (size_t value : values) words.push_back(std::to_string(value + base));
    return "\"" + join(words) + "\"";
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::vector<std::string> subcommandNames(const std::vector<CommandEntry>& commands) {
    std::vector<std::string> names;
    for (const CommandEntry& command : commands) {
        if (!command.name.empty()) names.push_back(command.name);
    }
    return names;
}

std::string replaced(std::string text, const std::string& marker, const std::string& value) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
    return text;
}

// The options of one command as the five word lists of a tree entry; base
// is the shell's first index (fish counts from 1).
struct TreeColumns {
    std::vector<std::string> names, kinds, sources, excludes, needs;
};

TreeColumns columnsOf(const CommandEntry& command, size_t base) {
    TreeColumns columns;
    for (const OptionEntry& option : command.options) {
        columns.names.push_back(quoted(join(option.names)));
        columns.kinds.push_back(kindWord(option.kind));
        columns.sources.push_back(quoted(option.source));
        columns.excludes.push_back(indices(option.excludes, base));
        columns.needs.push_back(indices(option.needs, base));
    }
    return columns;
}

// The comment that opens each completion file.
std::string heading(const char* shell) {
    return std::string("# ") + shell +
           " completion of kelmo-subscription: subcommands, their options and\n"
           "# the values the tool lists. Generated by kelmo-gen-completion from the\n"
           "# tool's command tree; do not edit.\n\n";
}

// The tree in bash syntax, which zsh reads as well.
void writeTree(std::ostream& out, const std::vector<CommandEntry>& commands) {
    out << "# Sets names, kinds, sources, excludes and needs of the options of\n"
           "# command $1 (\"\" is the root), in help order: names holds each option's\n"
           "# names, kinds what follows it (flag, value, file or list), sources where\n"
           "# its values come from, excludes the indices of the options it cannot be\n"
           "# given with, needs those it cannot be given without.\n"
           "_kelmo_subscription_tree() {\n"
           "    case $1 in\n";
    for (const CommandEntry& command : commands) {
        const TreeColumns columns = columnsOf(command, 0);
        out << "        " << (command.name.empty() ? "\"\"" : command.name) << ")\n"
            << "            names=(" << join(columns.names) << ")\n"
            << "            kinds=(" << join(columns.kinds) << ")\n"
            << "            sources=(" << join(columns.sources) << ")\n"
            << "            excludes=(" << join(columns.excludes) << ")\n"
            << "            needs=(" << join(columns.needs) << ")\n"
            << "            ;;\n";
    }
    out << "    esac\n"
           "}\n\n";
}

// The reading of the words typed so far and the tool's own listings, in
// bash syntax that zsh runs under its ksh emulation (arrays from 0, words
// split), so that both shells offer the same.
constexpr const char* kShared =
    R"SH(# The index of the option named $1 in names, in _kelmo_subscription_index;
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

# The values of source $1, one a line, as tool $2 lists them now; nothing
# when the tool cannot (not registered, no server, not installed).
_kelmo_subscription_values() {
    command -v "$2" >/dev/null 2>&1 || return 0
    case $1 in
        pools)
            timeout 5 "$2" -j status -l -a 2>/dev/null | grep -o '"poolId":"[^"]*"' | cut -d'"' -f4 ;;
        products)
            timeout 5 "$2" -j status -l -a 2>/dev/null | grep -o '"id":"[^"]*"' | cut -d'"' -f4 | sort -u ;;
        repos)
            timeout 5 "$2" -j repos -l -a 2>/dev/null | grep -o '"name":"[^"]*"' | cut -d'"' -f4 ;;
        enabled-repos)
            timeout 5 "$2" -j repos -l --enabled 2>/dev/null | grep -o '"isEnabled":1,"name":"[^"]*"' |
                cut -d'"' -f6 ;;
        settings | settings=)
            timeout 5 "$2" config -l 2>/dev/null | sed -n 's/^\([^=]*\)=.*/\1/p' ;;
    esac
}

# Reads the words of a command line, the last one being completed, and sets
# _kelmo_subscription_mode (subcommands, options, a value source, or none),
# _kelmo_subscription_candidates and _kelmo_subscription_cur, the part of the
# last word that the candidates complete.
_kelmo_subscription_analyse() {
    [[ -n $ZSH_VERSION ]] && emulate -L ksh
    local -a typed
    typed=("$@")
    local n=${#typed[@]}
    local cur=${typed[n - 1]}
    local subcommands="@SUBCOMMANDS@"
    local sub="" first=1 i j k word expecting="" need
    local _kelmo_subscription_index
    local -a names kinds sources excludes needs used
    _kelmo_subscription_candidates=()
    _kelmo_subscription_mode=none

    # The root takes only flags, so the first subcommand name is the subcommand.
    for ((i = 1; i < n - 1; i++)); do
        if [[ " $subcommands " == *" ${typed[i]} "* ]]; then
            sub=${typed[i]}
            first=$((i + 1))
            break
        fi
    done
    _kelmo_subscription_tree "$sub"

    # Which options the words so far gave, and whether the word being
    # completed is the value of one. bash splits "--file=x" into "--file"
    # "=" "x"; zsh keeps it one word.
    for ((i = first; i < n - 1; i++)); do
        word=${typed[i]}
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
            [[ ${kinds[k]} != flag && $word != *=* ]] && expecting=$k
        elif [[ $word == -[!-]?* ]]; then
            # Short options run together: -jv, or -p42 (an option and its value).
            for ((j = 1; j < ${#word}; j++)); do
                _kelmo_subscription_find "-${word:$j:1}"
                k=$_kelmo_subscription_index
                ((k < 0)) && break
                used[k]=1
                if [[ ${kinds[k]} != flag ]]; then
                    ((j == ${#word} - 1)) && expecting=$k
                    break
                fi
            done
        fi
    done
    # bash splits "-s name=value" into "-s" "name" "=" "value": what follows
    # an "=" after a value is free text.
    if ((n >= 3)) && [[ $cur == "=" && ${typed[n - 2]} != -* ||
        ${typed[n - 2]} == "=" && ${typed[n - 3]} != -* ]]; then
        return 0
    fi
    [[ $cur == "=" ]] && cur=""
    if [[ -z $expecting && $cur == --*=* ]]; then
        _kelmo_subscription_find "${cur%%=*}"
        k=$_kelmo_subscription_index
        if ((k >= 0)) && [[ ${kinds[k]} != flag ]]; then
            expecting=$k
            cur=${cur#*=}
        fi
    fi
    _kelmo_subscription_cur=$cur

    if [[ -n $expecting ]]; then
        _kelmo_subscription_mode=${sources[expecting]:-none}
        # "config -s name=": the value after the name is free text.
        [[ $_kelmo_subscription_mode == settings= && $cur == *=* ]] && _kelmo_subscription_mode=none
        return 0
    fi
    if [[ $cur != -* ]]; then
        # A word that is no option: the subcommand at the root; after it a
        # further value of a list option, free text. An empty word after the
        # subcommand gets its options.
        if [[ -z $sub ]]; then
            _kelmo_subscription_mode=subcommands
            _kelmo_subscription_candidates=($subcommands)
            return 0
        fi
        [[ -z $cur ]] || return 0
    fi

    # Options not given yet (a list option may come again), and none that
    # an option given or needed by one given excludes, by itself or through
    # an option it needs.
    local -a required
    for ((j = 0; j < ${#names[@]}; j++)); do
        [[ -n ${used[j]} ]] || continue
        for k in $j ${needs[j]}; do
            required[k]=1
        done
    done
    _kelmo_subscription_mode=options
    for ((j = 0; j < ${#names[@]}; j++)); do
        [[ -n ${used[j]} && ${kinds[j]} != list ]] && continue
        for need in $j ${needs[j]}; do
            for k in ${excludes[need]}; do
                [[ -n ${required[k]} ]] && continue 3
            done
        done
        _kelmo_subscription_candidates+=(${names[j]})
    done
    return 0
}

)SH";

constexpr const char* kBashFunction =
    R"SH(_kelmo_subscription() {
    local _kelmo_subscription_mode _kelmo_subscription_cur value
    local -a _kelmo_subscription_candidates
    _kelmo_subscription_analyse "${COMP_WORDS[@]:0:COMP_CWORD+1}"
    local cur=$_kelmo_subscription_cur
    COMPREPLY=()
    case $_kelmo_subscription_mode in
        none) ;;
        subcommands | options)
            COMPREPLY=($(compgen -W "${_kelmo_subscription_candidates[*]}" -- "$cur")) ;;
        files)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur")) ;;
        archives)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.tar.gz' -- "$cur")) ;;
        *)
            # Values are compared, not expanded: names may hold $ or *.
            [[ $_kelmo_subscription_mode == settings= ]] && compopt -o nospace 2>/dev/null
            while IFS= read -r value; do
                [[ -n $value && $value == "$cur"* ]] || continue
                [[ $_kelmo_subscription_mode == settings= ]] && value+="="
                COMPREPLY+=("$value")
            done < <(_kelmo_subscription_values "$_kelmo_subscription_mode" "${COMP_WORDS[0]}")
            ;;
    esac
    return 0
}

complete -F _kelmo_subscription kelmo-subscription
)SH";

constexpr const char* kZshFunction =
    R"SH(_kelmo_subscription() {
    local _kelmo_subscription_mode _kelmo_subscription_cur
    local -a _kelmo_subscription_candidates values
    _kelmo_subscription_analyse "${(@)words[1,CURRENT]}"
    case $_kelmo_subscription_mode in
        none) return 1 ;;
        subcommands | options) compadd -- "${_kelmo_subscription_candidates[@]}" ;;
        *)
            # "--file=x": the candidates complete what follows the "=".
            [[ $PREFIX == -*=* ]] && compset -P '*='
            case $_kelmo_subscription_mode in
                files) _files ;;
                archives) _files -g '*.tar.gz' ;;
                settings=)
                    values=(${(f)"$(_kelmo_subscription_values settings "$words[1]")"})
                    compadd -S = -- "${values[@]}" ;;
                *)
                    values=(${(f)"$(_kelmo_subscription_values "$_kelmo_subscription_mode" "$words[1]")"})
                    compadd -- "${values[@]}" ;;
            esac
            ;;
    esac
}

_kelmo_subscription "$@"
)SH";

// bash and zsh share the tree and the reading of the words; each has its
// own entry function.
void writeKshFamily(std::ostream& out, const std::vector<CommandEntry>& commands, const char* entry) {
    writeTree(out, commands);
    out << replaced(kShared, "@SUBCOMMANDS@", join(subcommandNames(commands))) << entry;
}

void writeBash(std::ostream& out, const std::vector<CommandEntry>& commands) {
    out << heading("Bash");
    writeKshFamily(out, commands, kBashFunction);
}

void writeZsh(std::ostream& out, const std::vector<CommandEntry>& commands) {
    out << "#compdef kelmo-subscription\n" << heading("Zsh");
    writeKshFamily(out, commands, kZshFunction);
}

// Fish has no arrays of arrays and counts from 1; the same reading of the
// words, in its own syntax.
constexpr const char* kFishFunction =
    R"SH(# The index of the option named $argv[1] in names; nothing when none has it.
function __kelmo_subscription_find --no-scope-shadowing
    for j in (seq (count $names))
        if contains -- $argv[1] (string split ' ' -- $names[$j])
            echo $j
            return
        end
    end
end

# The values of source $argv[1], one a line, as tool $argv[2] lists them now.
function __kelmo_subscription_values
    command -q $argv[2]; or return 0
    switch $argv[1]
        case pools
            timeout 5 $argv[2] -j status -l -a 2>/dev/null | string match -r -a -g '"poolId":"([^"]*)"'
        case products
            timeout 5 $argv[2] -j status -l -a 2>/dev/null | string match -r -a -g '"id":"([^"]*)"' | sort -u
        case repos
            timeout 5 $argv[2] -j repos -l -a 2>/dev/null | string match -r -a -g '"name":"([^"]*)"'
        case enabled-repos
            timeout 5 $argv[2] -j repos -l --enabled 2>/dev/null |
                string match -r -a -g '"isEnabled":1,"name":"([^"]*)"'
        case settings settings=
            timeout 5 $argv[2] config -l 2>/dev/null | string match -r -g '^([^=]*)='
    end
end

function __kelmo_subscription_complete
    set -l typed (commandline -opc)
    set -l cur (commandline -ct)
    set -l subcommands @SUBCOMMANDS@
    set -l sub ''
    set -l first 2
    for i in (seq 2 (count $typed))
        if contains -- $typed[$i] $subcommands
            set sub $typed[$i]
            set first (math $i + 1)
            break
        end
    end
    set -l names
    set -l kinds
    set -l sources
    set -l excludes
    set -l needs
    __kelmo_subscription_tree $sub

    # Which options the words so far gave, and whether the word being
    # completed is the value of one.
    set -l used
    set -l expecting
    for i in (seq $first (count $typed))
        set -l word $typed[$i]
        if test -n "$expecting"
            set expecting
            continue
        end
        string match -q -- '-*' $word; or continue
        set -l k (__kelmo_subscription_find (string replace -r '=.*' '' -- $word))
        if test -n "$k"
            set -a used $k
            if test $kinds[$k] != flag; and not string match -q -- '*=*' $word
                set expecting $k
            end
        else if string match -qr -- '^-[^-].' $word
            # Short options run together: -jv, or -p42 (an option and its value).
            set -l length (string length -- $word)
            for j in (seq 2 $length)
                set k (__kelmo_subscription_find -(string sub -s $j -l 1 -- $word))
                test -n "$k"; or break
                set -a used $k
                if test $kinds[$k] != flag
                    test $j -eq $length; and set expecting $k
                    break
                end
            end
        end
    end
    set -l prefix ''
    if test -z "$expecting"; and string match -q -- '--*=*' $cur
        set -l k (__kelmo_subscription_find (string replace -r '=.*' '' -- $cur))
        if test -n "$k"; and test $kinds[$k] != flag
            set expecting $k
            set prefix (string replace -r '=.*' '=' -- $cur)
            set cur (string replace -r '^[^=]*=' '' -- $cur)
        end
    end

    if test -n "$expecting"
        switch "$sources[$expecting]"
            case ''
            case files
                __fish_complete_path $cur | string replace -r '\t.*' '' | string replace -r '^' -- $prefix
            case archives
                # Directories lead on to archives.
                __fish_complete_path $cur | string replace -r '\t.*' '' | string match -r -- '^.*(?:/|\.tar\.gz)$' |
                    string replace -r '^' -- $prefix
            case settings=
                # "config -s name=": the value after the name is free text.
                string match -q -- '*=*' $cur; and return
                __kelmo_subscription_values settings $typed[1] | string replace -r '$' '=' |
                    string replace -r '^' -- $prefix
            case '*'
                __kelmo_subscription_values $sources[$expecting] $typed[1] | string replace -r '^' -- $prefix
        end
        return
    end
    if not string match -q -- '-*' $cur
        # A word that is no option: the subcommand at the root; after it a
        # further value of a list option, free text. An empty word after the
        # subcommand gets its options.
        if test -z "$sub"
            string join \n -- $subcommands
            return
        end
        test -z "$cur"; or return
    end

    # Options not given yet (a list option may come again), and none that
    # an option given or needed by one given excludes, by itself or through
    # an option it needs.
    set -l required
    for j in $used
        set -a required $j (string split -n ' ' -- $needs[$j])
    end
    for j in (seq (count $names))
        if contains -- $j $used; and test $kinds[$j] != list
            continue
        end
        set -l refused 0
        for need in $j (string split -n ' ' -- $needs[$j])
            for k in (string split -n ' ' -- $excludes[$need])
                contains -- $k $required; and set refused 1
            end
        end
        test $refused -eq 0; and string split ' ' -- $names[$j]
    end
end

complete -c kelmo-subscription -f -a '(__kelmo_subscription_complete)'
)SH";

void writeFish(std::ostream& out, const std::vector<CommandEntry>& commands) {
    out << heading("Fish")
        << "# Sets names, kinds, sources, excludes and needs (indices from 1) of the\n"
           "# options of command $argv[1] in the caller's scope.\n"
           "function __kelmo_subscription_tree --no-scope-shadowing\n"
           "    switch \"$argv[1]\"\n";
    for (const CommandEntry& command : commands) {
        const TreeColumns columns = columnsOf(command, 1);
        out << "        case " << (command.name.empty() ? "''" : command.name) << "\n"
            << "            set names " << join(columns.names) << "\n"
            << "            set kinds " << join(columns.kinds) << "\n"
            << "            set sources " << join(columns.sources) << "\n"
            << "            set excludes " << join(columns.excludes) << "\n"
            << "            set needs " << join(columns.needs) << "\n";
    }
    out << "    end\n"
           "end\n\n";
    out << replaced(kFishFunction, "@SUBCOMMANDS@", join(subcommandNames(commands)));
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
    // A source whose option is gone would silently complete nothing.
    for (const ValueSource& entry : kValueSources) {
        const bool found = std::any_of(commands.begin(), commands.end(), [&](const CommandEntry& command) {
            return command.name == entry.command &&
                   std::any_of(command.options.begin(), command.options.end(),
                               [&](const OptionEntry& option) {
                                   return std::find(option.names.begin(), option.names.end(), entry.option) !=
                                          option.names.end();
                               });
        });
        if (!found) throw std::runtime_error(std::string("no option ") + entry.command + " " + entry.option);
    }
    return commands;
}

void writeFile(const std::string& path, void (*write)(std::ostream&, const std::vector<CommandEntry>&),
               const std::vector<CommandEntry>& commands) {
    std::ofstream out(path);
    write(out, commands);
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: kelmo-gen-completion BASH ZSH FISH\n";
        return 2;
    }
    try {
        const Application app;
        const std::vector<CommandEntry> commands = walk(app);
        writeFile(argv[1], writeBash, commands);
        writeFile(argv[2], writeZsh, commands);
        writeFile(argv[3], writeFish, commands);
    } catch (const std::exception& error) {
        std::cerr << "kelmo-gen-completion: " << error.what() << '\n';
        for (int i = 1; i < argc; ++i) std::remove(argv[i]);
        return 1;
    }
    return 0;
}
