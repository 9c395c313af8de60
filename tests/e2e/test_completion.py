"""The generated bash, zsh and fish completions, each driven in its own
shell: bash through its completion function (COMP_WORDS, COMP_CWORD, then
COMPREPLY), zsh through its completion function with compadd and _files
recorded, fish through `complete -C`. Their replies are compared with the
help of every command and with the values the tool lists, and checked
against the tool itself: no option offered is one that the command line
would refuse."""

import json
import os
import re
import shlex
import subprocess
import tempfile
import unittest
from pathlib import Path

from e2e import BINARY, BUILD_DIR, E2ETestCase, SCRIPTED_DIR, run

COMPLETION_DIR = BUILD_DIR / "completion"
COMPLETION = COMPLETION_DIR / "kelmo-subscription"
ZSH_COMPLETION = COMPLETION_DIR / "_kelmo-subscription"
FISH_COMPLETION = COMPLETION_DIR / "kelmo-subscription.fish"
TOOL = "kelmo-subscription"
SHELLS = ("bash", "zsh", "fish")
SEPARATOR = "--- end of reply ---"
# The command line's refusals: a missing needed option, exclusion,
# unexpected argument, value count.
REFUSALS = (107, 108, 109, 114)

# What the scripted service answers when completion asks the tool for values.
SCRIPT = {
    "pools": [{"7": [{"code": 0, "id": "42"}, {"code": 1, "id": "43"}], "8 x": [{"code": 0, "id": "44"}]}],
    "reposStatus": [{"code": 0, "repos": {"haupt": {"isEnabled": 1}, "extra": {"isEnabled": 0},
                                          "neu": {"isEnabled": -1}}}],
    "config": [{"code": 0, "values": [["server", "url", "x"], ["logging", "file", "true"]]}],
}


def _tool_environment(tmp: Path, script) -> dict:
    """The environment of a shell whose PATH finds the built tool on the
    scripted service with script (None: the tool is not found)."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("KELMO_") and key not in ("LD_LIBRARY_PATH",)}
    env.update(LC_ALL="C", HOME=str(tmp))
    if script is not None:
        bin_dir = tmp / "bin"
        bin_dir.mkdir(exist_ok=True)
        if not (bin_dir / TOOL).exists():
            (bin_dir / TOOL).symlink_to(BINARY)
        (tmp / "script.json").write_text(json.dumps(script))
        env.update(PATH=f"{bin_dir}:{env.get('PATH', '/usr/bin:/bin')}", LD_LIBRARY_PATH=str(SCRIPTED_DIR),
                   KELMO_SCRIPT=str(tmp / "script.json"), KELMO_SCRIPT_LOG=str(tmp / "calls.jsonl"))
    return env


def _bash_script(lines) -> list:
    script = [f"source {shlex.quote(str(COMPLETION))}"]
    for words in lines:
        script += [
            "COMP_WORDS=(" + " ".join(shlex.quote(word) for word in words) + ")",
            f"COMP_CWORD={len(words) - 1}",
            "COMP_LINE=" + shlex.quote(" ".join(words)),
            'COMP_POINT=${#COMP_LINE}',
            "_kelmo_subscription",
            'printf "%s\\n" "${COMPREPLY[@]}"',
            f"echo {shlex.quote(SEPARATOR)}",
        ]
    return ["bash", "--norc", "--noprofile", "-c", "\n".join(script)]


# zsh runs the completion file as its autoloaded function would, with the
# completion system's builtins recorded: compadd prints the candidates that
# match PREFIX (with their suffix), _files prints how it was called.
_ZSH_HARNESS = r"""
compadd() {
    local suffix=""
    while (( $# )); do
        case $1 in
            -S) suffix=$2; shift 2 ;;
            --) shift; break ;;
            *) shift ;;
        esac
    done
    local candidate
    for candidate in "$@"; do
        [[ $candidate == "$PREFIX"* ]] && print -r -- "$candidate$suffix"
    done
    return 0
}
_files() { print -r -- "_files${*:+ $*}"; }
compset() { [[ $1 == -P && $PREFIX == *=* ]] && PREFIX=${PREFIX##*=}; }
"""


def _zsh_script(lines) -> list:
    script = [_ZSH_HARNESS]
    for words in lines:
        script += [
            "words=(" + " ".join(shlex.quote(word) for word in words) + ")",
            f"CURRENT={len(words)}",
            "PREFIX=${words[CURRENT]}",
            f"source {shlex.quote(str(ZSH_COMPLETION))}",
            f"print -r -- {shlex.quote(SEPARATOR)}",
        ]
    return ["zsh", "-f", "-c", "\n".join(script)]


def _fish_script(lines) -> list:
    script = [f"source {shlex.quote(str(FISH_COMPLETION))}"]
    for words in lines:
        line = " ".join(shlex.quote(word) if word else "" for word in words[:-1]) + " " + words[-1]
        script += [f"complete -C {_fish_quote(line)}", f"echo {_fish_quote(SEPARATOR)}"]
    return ["fish", "--no-config", "-c", "\n".join(script)]


def _fish_quote(text: str) -> str:
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def complete_many(lines, cwd=None, shell="bash", script=None) -> list:
    """The completion replies for several command lines, each a list of
    words whose last word is the one being completed; one shell runs them
    all. With script, the tool is found on PATH and answers from it."""
    with tempfile.TemporaryDirectory() as tmp:
        command = {"bash": _bash_script, "zsh": _zsh_script, "fish": _fish_script}[shell](lines)
        completed = subprocess.run(command, capture_output=True, text=True, cwd=cwd or tmp, timeout=120,
                                   env=_tool_environment(Path(tmp), script))
    if completed.returncode != 0 or completed.stderr:
        raise AssertionError(f"{shell} failed ({completed.returncode}): {completed.stderr}")
    replies = completed.stdout.split(SEPARATOR + "\n")[:-1]
    # fish may follow a candidate with a tab and its description.
    return [set(filter(None, (line.split("\t")[0] for line in reply.split("\n")))) for reply in replies]


def complete(words, cwd=None, shell="bash") -> set:
    return complete_many([words], cwd, shell)[0]


_OPTION_ROW = re.compile(r"^  (-[^\s,]+(?:,-[^\s,]+)*)(?: ([A-Z][A-Z0-9_.=]*)(?= |$))?")
_NEEDS = re.compile(r" Needs:((?: --?[\w-]+)+)")


def help_of(command: list) -> tuple:
    """(options, subcommands) as the help of command lists them; options maps
    every name of an option to (all its names, whether it takes a value, the
    options it needs)."""
    result = run([*command, "-h"])
    assert result.returncode == 0, result.stderr
    options, subcommands, section = {}, [], None
    for line in result.stdout.splitlines():
        if line in ("Options:", "Subcommands:"):
            section = line
        elif section == "Options:" and _OPTION_ROW.match(line):
            match = _OPTION_ROW.match(line)
            names = tuple(match.group(1).split(","))
            needs = _NEEDS.search(line)
            for name in names:
                options[name] = (names, match.group(2) is not None, needs.group(1).split() if needs else [])
        elif section == "Subcommands:" and line.startswith("  "):
            subcommands.append(line.split()[0])
    return options, subcommands


def with_value(option: str, takes_value: bool) -> list:
    # "1" passes the product-ID check; a file option gets an archive name.
    return [option, "x.tar.gz" if option in ("-f", "--file") else "1"] if takes_value else [option]


def with_needs(option: str, options: dict) -> list:
    """The option with a value if it takes one, and every option it needs
    (and they need), each once."""
    words, pending, seen = [], [option], set()
    while pending:
        name = pending.pop(0)
        names, takes_value, needs = options[name]
        if names in seen:
            continue
        seen.add(names)
        words += with_value(name, takes_value)
        pending += needs
    return words


class CompletionTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        cls.root_options, cls.subcommands = help_of([])
        cls.options = {sub: help_of([sub])[0] for sub in cls.subcommands}
        cls.refusals = {}  # command -> whether the tool refused it, shared by the shells

    def test_the_completion_is_registered_for_the_tool(self):
        completed = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                                    f"source {shlex.quote(str(COMPLETION))}; complete -p {TOOL}"],
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(completed.stdout, f"complete -F _kelmo_subscription {TOOL}\n")
        self.assertEqual(ZSH_COMPLETION.read_text().splitlines()[0], f"#compdef {TOOL}")
        completed = subprocess.run(["fish", "--no-config", "-c",
                                    f"source {shlex.quote(str(FISH_COMPLETION))}; complete -c {TOOL}"],
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(completed.stdout, f"complete --no-files {TOOL} -a '(__kelmo_subscription_complete)'\n")

    def test_every_command_offers_exactly_the_options_of_its_help(self):
        self.assertGreaterEqual(len(self.subcommands), 11)
        commands = [[]] + [[sub] for sub in self.subcommands]
        for shell in SHELLS:
            replies = complete_many([[TOOL, *command, "-"] for command in commands], shell=shell)
            for command, reply in zip(commands, replies):
                with self.subTest(shell=shell, command=command[0] if command else "root"):
                    expected = self.root_options if not command else self.options[command[0]]
                    self.assertEqual(reply, set(expected))
        self.assertIn("-V", self.root_options)
        self.assertNotIn("-V", self.options["status"])

    def test_cases(self):
        cases = [
            ("subcommands at the root", [""], set(self.subcommands)),
            ("subcommand by prefix", ["st"], {"status"}),
            ("several subcommands by prefix", ["re"], {"register", "remove", "repos"}),
            ("after root flags", ["-j", "-v", "he"], {"health"}),
            ("long root options", ["--"], {"--help", "--version", "--verbose", "--json"}),
            # Not "-V": fish falls back to matching "-v" without case.
            ("no version flag after a subcommand", ["status", "--versi"], set()),
            ("an option given is not offered again", ["register", "-u", "alice", "-p", "pw", "-"],
             {"-h", "--help", "-v", "--verbose", "-j", "--json", "-o", "--organization", "-s", "--server-url",
              "-f", "--force", "-a", "--auto-attach"}),
            ("flags run together count", ["register", "-jvf", "--"],
             {"--help", "--username", "--password", "--organization", "--server-url", "--auto-attach"}),
            ("--name=value counts", ["unregister", "--server-url=https://x", "-"],
             {"-h", "--help", "-v", "--verbose", "-j", "--json"}),
            # -a and -p need -l, which -c excludes.
            ("exclusive options of status, also through what they need", ["status", "-c", "-"],
             {"-h", "--help", "-v", "--verbose", "-j", "--json"}),
            ("what an option needs is offered", ["status", "-p", "7", "--"],
             {"--help", "--verbose", "--json", "--list", "--available"}),
            ("exclusive options of config; a list option may come again", ["config", "-g", "a.b", "c.d", "-"],
             {"-h", "--help", "-j", "--json", "-v", "--verbose", "-g", "--get"}),
            ("an empty word after list values gets the options", ["export", "-i", "1", "2", ""],
             set(self.options["export"])),
            ("both groups of repos", ["repos", "-l", "--enabled", "--"], {"--help", "--json", "--verbose"}),
            ("the filters of repos after -l", ["repos", "-l", "--"],
             {"--help", "--json", "--verbose", "--available", "--enabled", "--disabled"}),
            ("a value is free text", ["register", "--username", ""], set()),
            ("values of an unreachable tool", ["attach", "--pool-id", ""], set()),
            ("a word that is no option after the subcommand", ["status", "x"], set()),
        ]
        for shell in SHELLS:
            replies = complete_many([[TOOL, *words] for _, words, _ in cases], shell=shell)
            for (name, words, expected), reply in zip(cases, replies):
                with self.subTest(name, shell=shell):
                    self.assertEqual(reply, expected, words)

    def test_values_the_tool_lists(self):
        pools, products = {"7", "8 x"}, {"42", "43", "44"}
        cases = [
            ("pool IDs", ["attach", "-p", ""], pools),
            ("pool IDs by prefix", ["remove", "--pool-id", "8"], {"8 x"}),
            ("pool IDs after what -p needs", ["status", "-l", "-a", "-p", ""], pools),
            ("product IDs", ["status", "-i", "4"], products),
            ("product IDs of a list option", ["export", "-f", "x", "-i", ""], products),
            ("every repository to enable", ["repos", "-e", ""], {"extra", "haupt", "neu"}),
            ("enabled repositories to disable", ["repos", "--disable", ""], {"haupt"}),
            ("setting names to get", ["config", "-g", "s"], {"server.url"}),
            ("setting names to set, with =", ["config", "-s", ""], {"logging.file=", "server.url="}),
            ("short option with its value attached", ["attach", "-p7"], set()),
        ]
        for shell in SHELLS:
            replies = complete_many([[TOOL, *words] for _, words, _ in cases], shell=shell, script=SCRIPT)
            for (name, words, expected), reply in zip(cases, replies):
                with self.subTest(name, shell=shell):
                    self.assertEqual(reply, expected, words)
        # Where a shell splits "name=value" or keeps it one word.
        forms = {
            "bash": [(["config", "-s", "server.url", "=", ""], set()), (["repos", "--enable", "=", "h"], {"haupt"})],
            "zsh": [(["config", "-s", "server.url="], set()), (["repos", "--enable=h"], {"haupt"})],
            "fish": [(["config", "-s", "server.url="], set()), (["repos", "--enable=h"], {"--enable=haupt"})],
        }
        for shell, cases in forms.items():
            replies = complete_many([[TOOL, *words] for words, _ in cases], shell=shell, script=SCRIPT)
            for (words, expected), reply in zip(cases, replies):
                with self.subTest(" ".join(words), shell=shell):
                    self.assertEqual(reply, expected)

    def test_file_options_complete_file_names(self):
        archives = {"activations.tar.gz", "archive-old.tar.gz"}
        every = archives | {"notes"}
        expected = {
            "bash": [(["import", "-f", "a"], archives | {"accounts"}),
                     (["import", "--file", "=", "ar"], {"archive-old.tar.gz"}),
                     (["export", "-f", ""], every | {"accounts"})],
            "zsh": [(["import", "-f", "a"], {"_files -g *.tar.gz"}), (["import", "--file=ar"], {"_files -g *.tar.gz"}),
                    (["export", "-f", ""], {"_files"})],
            "fish": [(["import", "-f", "a"], archives | {"accounts/"}),
                     (["import", "--file=ar"], {"--file=archive-old.tar.gz"}),
                     (["export", "-f", ""], every | {"accounts/"})],
        }
        common = [(["export", "-ff", "n"], set()),  # "-ff": -f given, its value "f" attached
                  (["export", "-f", "notes", "n"], set())]
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("activations.tar.gz", "archive-old.tar.gz", "notes"):
                (Path(tmp) / name).touch()
            (Path(tmp) / "accounts").mkdir()
            for shell, cases in expected.items():
                cases = cases + common
                replies = complete_many([[TOOL, *words] for words, _ in cases], cwd=tmp, shell=shell)
                for (words, wanted), reply in zip(cases, replies):
                    with self.subTest(" ".join(words), shell=shell):
                        self.assertEqual(reply, wanted)

    def refused(self, command: list) -> bool:
        key = tuple(command)
        if key not in self.refusals:
            result = run(command)
            self.refusals[key] = (result.returncode, result.stderr)
        return self.refusals[key]

    def test_no_offered_option_is_refused_by_the_command_line(self):
        # After each option of a command given alone, every option that
        # completion still offers must be accepted together with it and
        # with what it needs.
        prefixes = [[]] + [[sub] for sub in self.subcommands]
        for sub in self.subcommands:
            seen = set()
            for name, (names, _, _) in self.options[sub].items():
                if names not in seen and "-h" not in names:
                    seen.add(names)
                    prefixes.append([sub, *with_needs(name, self.options[sub])])
        for shell in SHELLS:
            replies = complete_many([[TOOL, *prefix, "-"] for prefix in prefixes], shell=shell)
            for prefix, reply in zip(prefixes, replies):
                options = self.options[prefix[0]] if prefix else self.root_options
                for option in sorted(reply - {"-h", "--help", "-V", "--version"}):
                    command = [*prefix, *with_needs(option, options)]
                    if not prefix:
                        command.append("health")
                    with self.subTest(" ".join(command), shell=shell):
                        status, stderr = self.refused(command)
                        self.assertNotIn(status, REFUSALS, stderr)


if __name__ == "__main__":
    unittest.main()
