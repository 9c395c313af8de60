"""A German administrator's day: registration, every status form,
attaching, failures, settings and repositories, and the help of every
command. On the scripted service, whose own messages are German in the
script, nothing the tool itself writes may be English: no word of an English
message id that its German translation does not use either. On the local
service, which translates its own messages, the same holds for the tool and
the service together, names and paths aside."""

import json
import re
import tempfile
import unittest
from pathlib import Path

from e2e import HERE, E2ETestCase, run
from test_translation import GERMAN_LOCALE, _german_locale_environment

PO = HERE.parent.parent / "po" / "de.po"
SERVICE_PO = HERE.parent.parent / "po" / "service" / "de.po"
WORD = re.compile(r"[A-Za-zÄÖÜäöüß]{4,}")
# The command-line library's errors (its exit statuses) stay English.
LIBRARY_STATUSES = range(100, 120)
SUBCOMMANDS = ("register", "unregister", "attach", "status", "clear", "import", "export", "remove", "config",
               "repos", "health")
# Names on the command line are not text: options, the program, subcommands.
NAMES = re.compile(r"(?<!\w)-[-\w,]*|kelmo-subscription|\b(" + "|".join(SUBCOMMANDS) + r")\b")


def _entries(po=PO) -> list:
    """(msgid, msgstr) of every translated entry of a German catalogue."""
    text = po.read_text(encoding="utf-8")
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


def english_words(*catalogues) -> set:
    entries = [entry for po in catalogues or (PO,) for entry in _entries(po)]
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


# The demo catalogue's names (server, products, pools, repositories) are
# arguments, as are paths and the settings' names.
DEMO_NAMES = re.compile(r"Kelmo demo license server|Kelmo OS Standard|Kelmo OS Hardened|Kelmo OS|"
                        r"Kelmo Database \w+|Kelmo Office|Kelmo Office \(ended\)|kelmo-[\w-]+|"
                        r"\S*/\S*|\b[a-z_]+\.[a-z_]+\b|"
                        # libarchive's own words, which it has no translation of.
                        r"Unrecognized archive format")
LOCAL_DAY = [
    ["status"], ["status", "-l", "-a"], ["repos", "-l"], ["attach", "-p", "4001"], ["unregister"],
    ["register", "-u", "demo", "-p", "falsch"],
    ["register", "-u", "demo", "-p", "demo-password", "-o", "Fremd"],
    ["register", "-u", "demo", "-p", "demo-password", "-s", "http://example.org/catalogue.json"],
    ["register", "-u", "demo", "-p", "demo-password"],
    ["register", "-u", "demo", "-p", "demo-password"],
    ["status"], ["status", "-c"], ["status", "-o"], ["status", "-i", "2001"], ["status", "-i", "9999"],
    ["status", "-l"], ["status", "-l", "-a"], ["status", "-l", "-a", "-p", "4004"],
    ["attach", "-p", "4002"], ["attach", "-p", "4002"], ["attach", "-p", "4003"], ["attach", "-p", "4004"],
    ["attach", "-p", "9999"], ["register", "-u", "demo", "-p", "demo-password", "-f", "-a"],
    ["remove", "-s", "1"], ["remove", "-p", "4003"], ["health"],
    ["config", "-l"], ["config", "-g", "server.hostname"], ["config", "-s", "server.timeout=viele"],
    ["config", "-s", "server.timeout=9999"], ["config", "-s", "logging.file=vielleicht"],
    ["config", "-s", "server.url=kein-url"], ["config", "-s", "repos.apt_root=relativ"], ["config", "-a"],
    ["repos", "-l", "-a"], ["repos", "-e", "kelmo-os-main"], ["repos", "-e", "fehlt"], ["repos", "-d", "fehlt"],
    ["repos", "-d", "kelmo-os-main"], ["repos", "-l", "--enabled"], ["repos", "-l", "--disabled"],
    ["import", "-f", "fehlt.tar.gz"], ["import", "-f", "kaputt.tar.gz"], ["export", "-f", "sicherung"],
    ["export", "-f", "sicherung", "-i", "9999"], ["import", "-f", "sicherung.tar.gz"],
    ["clear"], ["export", "-f", "leer"], ["unregister"], ["unregister"],
]
# A settings file with every kind of problem, for "config -a" and the
# settings commands of the day.
BROKEN_SETTINGS = ("[server\nohne Gleichheitszeichen\n[server]\ntimeout = 0\ntimeout = 5\nunbekannt = 1\n"
                   "[logging]\nfile = vielleicht\n[repos]\napt_root = relativ\n[böser abschnitt]\n")




def _edit_catalogue(change):
    def edit(root: Path):
        path = root / "catalogue.json"
        catalogue = json.loads(path.read_text(encoding="utf-8"))
        change(catalogue)
        path.write_text(json.dumps(catalogue), encoding="utf-8")
    return edit


def _lock_as_directory(root: Path):
    (root / ".lock").unlink()
    (root / ".lock").mkdir()


def _weakened_repository(catalogue: dict):
    catalogue["repositories"][0]["options"]["Trusted"] = ["yes"]


def _user_named_by_a_number(catalogue: dict):
    catalogue["users"][0]["name"] = 5


# Failures that the code shared with the license server (common/) words, each
# in a root that a first run seeded and that was then damaged: (what, the
# damage, the commands, the message id of the shared code that they show).
SHARED_CODE_DAY = [
    ("a lock that is a directory", _lock_as_directory, [["status"]],
     "The lock {} is not a regular file; remove it"),
    ("a user name that is a number", _edit_catalogue(_user_named_by_a_number),
     [["register", "-u", "demo", "-p", "demo-password"]], "expected a string"),
    ("a repository that weakens APT's checks", _edit_catalogue(_weakened_repository),
     [["register", "-u", "demo", "-p", "demo-password"]], "a repository may not weaken APT's signature checks"),
    ("a damaged signing key", lambda root: (root / "catalogue.json.key").write_text("kaputt\n"),
     [["register", "-u", "demo", "-p", "demo-password"], ["attach", "-p", "4001"]],
     "The key file {} does not hold an Ed25519 secret key"),
]


# The place of a field in a JSON document names it: users[0].name.
FIELD_PATHS = re.compile(r"\b[A-Za-z_]+(?:\[\d+\]|\.[A-Za-z_]+)+")


def shows(message: str, text: str) -> bool:
    """Whether text holds the message, its "{}" fields filled in anyhow."""
    return re.search(".+".join(map(re.escape, message.split("{}"))), text) is not None


class GermanLocalServiceDayTest(E2ETestCase):
    def test_no_english_word_of_the_tool_or_the_service(self):
        words = english_words(PO, SERVICE_PO)
        # The service's own wording is among them.
        self.assertTrue({"Wrong", "password", "attached", "settings", "archive"} <= words, words)
        pattern = re.compile(r"\b(" + "|".join(sorted(map(re.escape, words))) + r")\b")
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp) / "root"
            env = {**_german_locale_environment(), "LC_ALL": GERMAN_LOCALE, "TZ": "UTC",
                   "KELMO_SUBSCRIPTION_ROOT": str(root)}
            (Path(tmp) / "kaputt.tar.gz").write_bytes(b"kein Archiv")
            seen = 0
            for args in LOCAL_DAY:
                if args == ["config", "-a"]:
                    (root / "kelmo-subscription.conf").write_text(BROKEN_SETTINGS, encoding="utf-8")
                result = run(args, library="local", env=env, cwd=tmp)
                stderr = "" if result.returncode in LIBRARY_STATUSES else result.stderr
                for line in (result.stdout + stderr).splitlines():
                    seen += 1
                    with self.subTest(" ".join(args), line=line):
                        self.assertIsNone(pattern.search(NAMES.sub(" ", DEMO_NAMES.sub(" ", line))))
            # Failures of the service itself were among the lines checked.
            log = (root / "service.log").read_text(encoding="utf-8")
            for german in ("Falscher Benutzername oder falsches Passwort", "ist diesem Rechner bereits zugeordnet",
                           "sind keine Aktivierungen mehr frei", "Das Archiv"):
                self.assertIn(german, log)
        self.assertGreater(seen, 60)

    def test_no_english_word_of_the_shared_code(self):
        words = english_words(PO, SERVICE_PO)
        self.assertTrue({"lock", "regular", "weaken"} <= words, words)
        pattern = re.compile(r"\b(" + "|".join(sorted(map(re.escape, words))) + r")\b")
        german = dict(_entries(SERVICE_PO))
        for what, damage, commands, message in SHARED_CODE_DAY:
            with tempfile.TemporaryDirectory() as tmp:
                root = Path(tmp) / "root"
                env = {**_german_locale_environment(), "LC_ALL": GERMAN_LOCALE, "TZ": "UTC",
                       "KELMO_SUBSCRIPTION_ROOT": str(root)}
                run(["status"], library="local", env=env, cwd=tmp)
                damage(root)
                output = ""
                for args in commands:
                    result = run(args, library="local", env=env, cwd=tmp)
                    output += result.stdout + result.stderr
                with self.subTest(what):
                    self.assertTrue(shows(german[message], output), output)
                for line in output.splitlines():
                    with self.subTest(what, line=line):
                        self.assertIsNone(pattern.search(NAMES.sub(" ", DEMO_NAMES.sub(" ", FIELD_PATHS.sub(" ", line)))))


if __name__ == "__main__":
    unittest.main()
