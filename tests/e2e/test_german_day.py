"""A German administrator's day on the scripted service: registration,
every status form, attaching, failures, settings and repositories, and the
help of every command. Nothing the tool itself writes may be English: no
word of an English message id that its German translation does not use
either. The service's own messages are German in the script, so any English
word found is the tool's."""

import re
import unittest

from e2e import HERE, E2ETestCase, run
from test_translation import GERMAN_LOCALE, _german_locale_environment

PO = HERE.parent.parent / "po" / "de.po"
WORD = re.compile(r"[A-Za-zÄÖÜäöüß]{4,}")
# The command-line library's errors (its exit statuses) stay English.
LIBRARY_STATUSES = range(100, 120)
SUBCOMMANDS = ("register", "unregister", "attach", "status", "clear", "import", "export", "remove", "config",
               "repos", "health")
# Names on the command line are not text: options, the program, subcommands.
NAMES = re.compile(r"(?<!\w)-[-\w,]*|kelmo-subscription|\b(" + "|".join(SUBCOMMANDS) + r")\b")


def _entries() -> list:
    """(msgid, msgstr) of every translated entry of the German catalogue."""
    text = PO.read_text(encoding="utf-8")
    entries = []
    for block in text.split("\n\n"):
        parts = {}
        key = None
        for line in block.splitlines():
            match = re.match(r'^(msgid|msgstr) "(.*)"$', line)
            if match:
                key = match.group(1)
                parts[key] = match.group(2)
            elif line.startswith('"') and key:
                parts[key] += line[1:-1]
        if parts.get("msgid") and parts.get("msgstr"):
            entries.append((parts["msgid"], parts["msgstr"]))
    return entries


def english_words() -> set:
    entries = _entries()
    german = {word.lower() for _, msgstr in entries for word in WORD.findall(msgstr)}
    english = {word for msgid, _ in entries for word in WORD.findall(msgid)}
    return {word for word in english if word.lower() not in german}


SCRIPT = {
    "registerClient": [{"code": 0}],
    "reposGetCertificate": [{"code": 0}],
    "clientStatus": [{"code": 0, "parameters": {"uuid": "c0ffee"}}],
    "productStatus": [{"code": 0, "id": "42", "name": "Kelmo", "serial": "S1",
                       "licenseStartDate": 1709283900, "licenseEndDate": 1740819900}],
    "keosProductStatus": [{"code": 0, "id": "1", "name": "Kelmo"}],
    "pools": [{"7": [{"code": 0, "id": "42"}]}],
    "attachPool": [{"code": 3, "message": "Kein freier Platz im Pool"}],
    "removeBySerial": [{"code": 1, "message": "Keine Aktivierung mit dieser Seriennummer"}],
    "reposStatus": [{"code": 0, "repos": {"haupt": {"isEnabled": 1}, "extra": {"isEnabled": 0}}}],
    "reposCommand": [{"code": 0, "repos": {"extra": {"isEnabled": 1}}}],
    "healthCheck": [{"code": 2, "message": "Server nicht erreichbar"}],
}

DAY = [
    ["register", "-u", "anna", "-p", "geheim", "-a"],
    ["status"], ["status", "-c"], ["status", "-o"], ["status", "-i", "42"], ["status", "-l"],
    ["status", "-l", "-a"], ["status", "-l", "-a", "-p", "7"], ["status", "-l", "-a", "-p", "8"],
    ["attach", "-p", "7"], ["attach"], ["remove", "-s", "1"], ["remove"], ["health"],
    ["config", "-l"], ["config", "-g", "server.hostname"], ["config", "-g", "kein.schluessel"],
    ["config", "-s", "server.port=8443"], ["config", "-a"],
    ["repos", "-l"], ["repos", "-l", "--enabled"], ["repos", "-l", "--disabled"], ["repos", "-e", "extra"],
    ["repos", "-d", "haupt"], ["import", "-f", "fehlt.tar.gz"], ["unregister"], ["clear"],
    ["-h"], *[[sub, "-h"] for sub in SUBCOMMANDS],
]


class GermanDayTest(E2ETestCase):
    def test_no_english_word_of_the_tool(self):
        words = english_words()
        # The scaffolding of the help is among them.
        self.assertTrue({"Usage", "Options", "Subcommands", "REQUIRED", "Excludes", "Needs"} <= words, words)
        pattern = re.compile(r"\b(" + "|".join(sorted(map(re.escape, words))) + r")\b")
        env = {**_german_locale_environment(), "LC_ALL": GERMAN_LOCALE, "TZ": "UTC"}
        for args in DAY:
            result = run(args, script=SCRIPT, env=env)
            stderr = "" if result.returncode in LIBRARY_STATUSES else result.stderr
            for line in (result.stdout + stderr).splitlines():
                with self.subTest(" ".join(args), line=line):
                    self.assertIsNone(pattern.search(NAMES.sub(" ", line)))


if __name__ == "__main__":
    unittest.main()
