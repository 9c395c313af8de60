"""The generated bash completion: driven through its completion function
(COMP_WORDS, COMP_CWORD, then COMPREPLY), compared with the help of every
command, and checked against the tool itself: no option it offers is one
that the command line would refuse."""

import re
import shlex
import subprocess
import tempfile
import unittest
from pathlib import Path

from e2e import BUILD_DIR, E2ETestCase, run

COMPLETION = BUILD_DIR / "completion" / "kelmo-subscription"
TOOL = "kelmo-subscription"
SEPARATOR = "--- end of reply ---"
# The command line's refusals: exclusion, unexpected argument, value count.
REFUSALS = (108, 109, 114)


def complete_many(lines, cwd=None) -> list:
    """The completion replies for several command lines, each a list of
    words whose last word is the one being completed; one bash runs them all."""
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
    completed = subprocess.run(["bash", "--norc", "--noprofile", "-c", "\n".join(script)], capture_output=True,
                               text=True, cwd=cwd, timeout=60)
    if completed.returncode != 0 or completed.stderr:
        raise AssertionError(f"bash failed ({completed.returncode}): {completed.stderr}")
    replies = completed.stdout.split(SEPARATOR + "\n")[:-1]
    return [set(filter(None, reply.split("\n"))) for reply in replies]


def complete(words, cwd=None) -> set:
    return complete_many([words], cwd)[0]


_OPTION_ROW = re.compile(r"^  (-[^\s,]+(?:,-[^\s,]+)*)(?: ([A-Z][A-Z0-9_.=]*)(?= |$))?")


def help_of(command: list) -> tuple:
    """(options, subcommands) as the help of command lists them; options maps
    every name of an option to (all its names, whether it takes a value)."""
    result = run([*command, "-h"])
    assert result.returncode == 0, result.stderr
    options, subcommands, section = {}, [], None
    for line in result.stdout.splitlines():
        if line in ("Options:", "Subcommands:"):
            section = line
        elif section == "Options:" and _OPTION_ROW.match(line):
            match = _OPTION_ROW.match(line)
            names = tuple(match.group(1).split(","))
            for name in names:
                options[name] = (names, match.group(2) is not None)
        elif section == "Subcommands:" and line.startswith("  "):
            subcommands.append(line.split()[0])
    return options, subcommands


def with_value(option: str, takes_value: bool) -> list:
    # "1" passes the product-ID check; a file option gets an archive name.
    return [option, "x.tar.gz" if option in ("-f", "--file") else "1"] if takes_value else [option]


class CompletionTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        cls.root_options, cls.subcommands = help_of([])
        cls.options = {sub: help_of([sub])[0] for sub in cls.subcommands}

    def test_the_function_is_registered_for_the_tool(self):
        completed = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                                    f"source {shlex.quote(str(COMPLETION))}; complete -p {TOOL}"],
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(completed.stdout, f"complete -F _kelmo_subscription {TOOL}\n")

    def test_every_command_offers_exactly_the_options_of_its_help(self):
        self.assertGreaterEqual(len(self.subcommands), 11)
        commands = [[]] + [[sub] for sub in self.subcommands]
        replies = complete_many([[TOOL, *command, "-"] for command in commands])
        for command, reply in zip(commands, replies):
            with self.subTest(command[0] if command else "root"):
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
            ("no version flag after a subcommand", ["status", "-V"], set()),
            ("an option given is not offered again", ["register", "-u", "alice", "-p", "pw", "-"],
             {"-h", "--help", "-v", "--verbose", "-j", "--json", "-o", "--organization", "-s", "--server-url",
              "-f", "--force", "-a", "--auto-attach"}),
            ("flags run together count", ["register", "-jvf", "--"],
             {"--help", "--username", "--password", "--organization", "--server-url", "--auto-attach"}),
            ("--name=value counts", ["unregister", "--server-url=https://x", "-"],
             {"-h", "--help", "-v", "--verbose", "-j", "--json"}),
            ("exclusive options of status", ["status", "-c", "-"],
             {"-h", "--help", "-v", "--verbose", "-a", "--available", "-p", "--pool-id", "-j", "--json"}),
            ("exclusive options of config; a list option may come again", ["config", "-g", "a.b", "c.d", "-"],
             {"-h", "--help", "-j", "--json", "-v", "--verbose", "-g", "--get"}),
            ("an empty word after list values gets the options", ["export", "-i", "1", "2", ""],
             set(self.options["export"])),
            ("both groups of repos", ["repos", "-l", "--enabled", "--"], {"--help", "--json", "--verbose"}),
            ("the filters of repos after -l", ["repos", "-l", "--"],
             {"--help", "--json", "--verbose", "--available", "--enabled", "--disabled"}),
            ("a value is free text", ["attach", "--pool-id", ""], set()),
            ("a short option's value", ["status", "-i", ""], set()),
            ("a word that is no option after the subcommand", ["status", "x"], set()),
        ]
        replies = complete_many([[TOOL, *words] for _, words, _ in cases])
        for (name, words, expected), reply in zip(cases, replies):
            with self.subTest(name):
                self.assertEqual(reply, expected, words)

    def test_file_options_complete_file_names(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("activations.tar.gz", "archive-old.tar.gz", "notes"):
                (Path(tmp) / name).touch()
            (Path(tmp) / "accounts").mkdir()
            cases = [
                (["import", "-f", "a"], {"activations.tar.gz", "archive-old.tar.gz", "accounts"}),
                (["import", "--file", "=", "ar"], {"archive-old.tar.gz"}),
                (["export", "-f", ""], {"activations.tar.gz", "archive-old.tar.gz", "notes", "accounts"}),
                (["export", "-ff", "n"], set()),  # "-ff": -f given, its value "f" attached
                (["export", "-f", "notes", "n"], set()),
            ]
            replies = complete_many([[TOOL, *words] for words, _ in cases], cwd=tmp)
            for (words, expected), reply in zip(cases, replies):
                with self.subTest(" ".join(words)):
                    self.assertEqual(reply, expected)

    def test_no_offered_option_is_refused_by_the_command_line(self):
        # After each option of a command given alone, every option that
        # completion still offers must be accepted together with it.
        prefixes = [[]] + [[sub] for sub in self.subcommands]
        for sub in self.subcommands:
            seen = set()
            for names, takes_value in self.options[sub].values():
                if names not in seen and "-h" not in names:
                    seen.add(names)
                    prefixes.append([sub, *with_value(names[0], takes_value)])
        replies = complete_many([[TOOL, *prefix, "-"] for prefix in prefixes])
        for prefix, reply in zip(prefixes, replies):
            options = self.options[prefix[0]] if prefix else self.root_options
            for option in sorted(reply - {"-h", "--help", "-V", "--version"}):
                command = [*prefix, *with_value(option, options[option][1])]
                if not prefix:
                    command.append("health")
                with self.subTest(" ".join(command)):
                    result = run(command)
                    self.assertNotIn(result.returncode, REFUSALS, result.stderr)


if __name__ == "__main__":
    unittest.main()
