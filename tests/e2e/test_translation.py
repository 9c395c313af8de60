"""The tool under a German locale: help descriptions, result lines, status
words and error lines come from the build tree's German catalogue, while
arguments, service messages and JSON keys stay as they are; in the C locale,
without a catalogue, or under a locale that is not installed, every text is
its English message id."""

import re
import shutil
import subprocess
import tempfile
import unittest
from dataclasses import dataclass
from pathlib import Path

from e2e import BUILD_DIR, SCRIPTED_DIR, E2ETestCase, run

GERMAN_LOCALE = "de_DE.UTF-8"
_temp = Path(tempfile.mkdtemp(prefix="kelmo-i18n-"))


def _installed_locales() -> set:
    listing = subprocess.run(["locale", "-a"], capture_output=True, text=True, check=True).stdout
    return {name.lower().replace("utf-8", "utf8") for name in listing.split()}


def _german_locale_environment() -> dict:
    """The variables that make the German locale available: none when it is
    installed (scripts/setup generates it), else a private copy compiled
    into a temporary directory and found through LOCPATH."""
    if "de_de.utf8" in _installed_locales():
        return {}
    compiled = _temp / "locales"
    compiled.mkdir(exist_ok=True)
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(compiled / GERMAN_LOCALE)],
                   check=True, capture_output=True)
    return {"LOCPATH": str(compiled)}


def _library_without_catalogue() -> Path:
    """A copy of the scripted library whose locale directory holds a
    catalogue for another language only: the German lookup finds nothing."""
    lib = _temp / "lib"
    (lib / "locale" / "fr" / "LC_MESSAGES").mkdir(parents=True)
    shutil.copy(SCRIPTED_DIR / "libkelmo-subscription.so.0", lib / "libkelmo-subscription.so.0")
    shutil.copy(BUILD_DIR / "locale" / "de" / "LC_MESSAGES" / "kelmo-subscription.mo",
                lib / "locale" / "fr" / "LC_MESSAGES" / "kelmo-subscription.mo")
    return lib


def help_row(name: str, description: str) -> str:
    """One row of the library's help listing: names, then the description
    from column 30."""
    return f"  {name}".ljust(30) + description + "\n"


# Answers of the scripted service. Service texts that equal message ids
# ("Not found", "Enabled", "Not registered") prove that they are never looked up.
SCRIPT = {
    "clientStatus": [{"code": 0, "message": "Grüße {} vom Server", "parameters": {"uuid": "{}-7f3a"}}],
    "productStatus": [{"code": 0, "id": "42", "name": "Kelmo Server", "serial": "S-1",
                       "licenseStartDate": 1709283900, "licenseEndDate": 1740819900,
                       "parameters": {"support_id": "SUP-9", "grade": "max"}}],
    "keosProductStatus": [{"code": 4}],
    "healthCheck": [{"code": 0, "parameters": {"version": "1.2", "api_version": "3",
                                                "server_name": "Not found", "uptime": "3725"}}],
    "reposStatus": [{"code": 0, "repos": {"Enabled": {"isEnabled": 0}, "main": {"isEnabled": 1},
                                          "new": {"isEnabled": -1}}}],
    "reposCommand": [{"code": 1, "message": "Not registered", "repos": {"main": {"isEnabled": 0}}}],
    "pools": [{"1": [{"code": 1, "id": "5"}]}],
}


@dataclass
class Case:
    name: str
    args: list
    status: int
    german: tuple  # (stdout, stderr)
    english: tuple
    script: dict = None


CASES = [
    Case("root help", ["-h"], 0,
         ("Konsolenschnittstelle für das System kelmo-subscription\n"
          "Aufruf: kelmo-subscription [OPTIONEN] UNTERBEFEHL\n\nOptionen:\n"
          + help_row("-h,--help", "Diese Hilfe anzeigen und beenden")
          + help_row("-V,--version", "Versionsinformationen des Programms anzeigen und beenden")
          + help_row("-v,--verbose", "Ausführliche Ausgabe einschalten")
          + help_row("-j,--json", "Ausgabe im JSON-Format")
          + "\nUnterbefehle:\n"
          + help_row("register", "")
          + help_row("unregister", "Den Rechner beim Lizenzserver abmelden")
          + help_row("attach", "")
          + help_row("status", "Informationen zum Status der Produkte und ihrer Aktivierungen anzeigen")
          + help_row("clear", "Alle lokalen Produktaktivierungen entfernen")
          + help_row("import", "Aktivierungsarchiv importieren")
          + help_row("export", "Daten des Systems in ein tar.gz-Archiv exportieren")
          + help_row("remove", "Produktaktivierung entfernen")
          + help_row("config", "Einstellungen in der Konfigurationsdatei ändern")
          + help_row("repos", "Konfiguration der Abonnement-Repositorys")
          + help_row("health", "Betriebszustand des Servers prüfen") + "\n", ""),
         ("Console interface for kelmo-subscription system\n"
          "Usage: kelmo-subscription [OPTIONS] SUBCOMMAND\n\nOptions:\n"
          + help_row("-h,--help", "Print this help message and exit")
          + help_row("-V,--version", "Display program version information and exit")
          + help_row("-v,--verbose", "Enable verbose output")
          + help_row("-j,--json", "Use JSON output format")
          + "\nSubcommands:\n"
          + help_row("register", "")
          + help_row("unregister", "Unregister a machine from the license server")
          + help_row("attach", "")
          + help_row("status", "Displaying information about the status of products and their activations")
          + help_row("clear", "Removing all local product activations")
          + help_row("import", "Importing the activation archive")
          + help_row("export", "Export system's data to tar.gz archive")
          + help_row("remove", "Remove product activation")
          + help_row("config", "Change settings in the configuration file")
          + help_row("repos", "Subscribing repositories configuration")
          + help_row("health", "Check server health status") + "\n", "")),
    Case("subcommand help", ["import", "-h"], 0,
         ("Aktivierungsarchiv importieren\n"
          "Aufruf: kelmo-subscription import [OPTIONEN]\n\nOptionen:\n"
          + help_row("-h,--help", "Diese Hilfe anzeigen und beenden")
          + help_row("-f,--file FILE ERFORDERLICH", "Archiv (.tar.gz) mit den Dateien für die Aktivierung")
          + help_row("-j,--json", "Ausgabe im JSON-Format")
          + help_row("-v,--verbose", "Ausführliche Ausgabe einschalten") + "\n", ""),
         ("Importing the activation archive\n"
          "Usage: kelmo-subscription import [OPTIONS]\n\nOptions:\n"
          + help_row("-h,--help", "Print this help message and exit")
          + help_row("-f,--file FILE REQUIRED", "Archive .tar.gz with files for activation")
          + help_row("-j,--json", "Use JSON output format")
          + help_row("-v,--verbose", "Enable verbose output") + "\n", "")),
    Case("required-options line, exclusions", ["config", "-h"], 0,
         ("Einstellungen in der Konfigurationsdatei ändern \n"
          "[Mindestens 1 der folgenden Optionen sind erforderlich]\n"
          "Aufruf: kelmo-subscription config [OPTIONEN]\n\nOptionen:\n"
          + help_row("-h,--help", "Diese Hilfe anzeigen und beenden")
          + help_row("-j,--json", "Ausgabe im JSON-Format")
          + help_row("-v,--verbose", "Ausführliche Ausgabe einschalten")
          + "  -l,--list Schließt aus: --get --set --validate\n" + help_row("", "Alle Einstellungswerte ausgeben")
          + "  -g,--get SECTION.KEY ... Schließt aus: --list --set --validate\n" + help_row("", "Werte lesen")
          + "  -s,--set SECTION.KEY=VALUE ... Schließt aus: --list --get --validate\n"
          + help_row("", "Werte setzen")
          + "  -a,--validate Schließt aus: --list --get --set\n" + help_row("", "Konfigurationsdatei prüfen")
          + "\n", ""),
         ("Change settings in the configuration file \n"
          "[At least 1 of the following options are required]\n"
          "Usage: kelmo-subscription config [OPTIONS]\n\nOptions:\n"
          + help_row("-h,--help", "Print this help message and exit")
          + help_row("-j,--json", "Use JSON output format")
          + help_row("-v,--verbose", "Enable verbose output")
          + "  -l,--list Excludes: --get --set --validate\n" + help_row("", "Print all settings values")
          + "  -g,--get SECTION.KEY ... Excludes: --list --set --validate\n" + help_row("", "Get values")
          + "  -s,--set SECTION.KEY=VALUE ... Excludes: --list --get --validate\n" + help_row("", "Set values")
          + "  -a,--validate Excludes: --list --get --set\n" + help_row("", "Check config file") + "\n", "")),
    # The version text is a message id too, identical in German.
    Case("version", ["-V"], 0, ("Version: 0.7.0\n", ""), ("Version: 0.7.0\n", "")),
    Case("registration lines", ["status", "-c"], 0,
         ("Registrierungsstatus: Registriert\nClient-ID: {}-7f3a\n", ""),
         ("Registration status: Registered\nClient ID: {}-7f3a\n", "")),
    # The date pattern is localised; the dates themselves come out in UTC (TZ).
    Case("product lines, dates and status words", ["status", "-i", "42"], 0,
         ("Produkt-ID: 42\nProduktname: Kelmo Server\nAktivierungsstatus: Aktiviert\nSeriennummer: S-1\n"
          "Support-ID: SUP-9\nLizenzbeginn: 01.03.2024 09:05:00\nLizenzende: 01.03.2025 09:05:00\n"
          "Sicherheitsmodus: Maximal\n", ""),
         ("Product ID: 42\nProduct name: Kelmo Server\nActivation Status: Activated\nSerial number: S-1\n"
          "Support ID: SUP-9\nLicense start date: 2024-03-01 09:05:00\nLicense end date: 2025-03-01 09:05:00\n"
          "Security mode: Max\n", "")),
    Case("summary with rule and unnamed product", ["status"], 1,
         ("Registrierungsstatus: Registriert\nClient-ID: {}-7f3a\n--------------------\n"
          "Produkt-ID: \nProduktname: Unbekannt\nAktivierungsstatus: Nicht installiert\n", ""),
         ("Registration status: Registered\nClient ID: {}-7f3a\n--------------------\n"
          "Product ID: \nProduct name: Unknown\nActivation Status: Not installed\n", "")),
    Case("pool listing", ["status", "-l", "-a"], 1,
         ("Pool-ID: 1\n  Produkt-ID: 5\n  Produktname: Unbekannt\n  Aktivierungsstatus: Nicht aktiviert\n", ""),
         ("Pool ID: 1\n  Product ID: 5\n  Product name: Unknown\n  Activation Status: Not activated\n", "")),
    Case("health with uptime; service parameters untranslated", ["health"], 0,
         ("Betriebszustand des Servers\nVersion: 1.2\nAPI-Version: 3\nServername: Not found\n"
          "Betriebszeit: 1:02:05\n", ""),
         ("Server health status\nVersion: 1.2\nAPI Version: 3\nServer name: Not found\nUptime: 1:02:05\n", "")),
    Case("service message equal to a message id", ["health"], 1,
         ("Meldung: Enabled\n", ""), ("Message: Enabled\n", ""),
         script={"healthCheck": [{"code": 1, "message": "Enabled"}]}),
    Case("repository names and state words", ["repos", "-l"], 0,
         ("Lokale Repositorys:\nEnabled: Deaktiviert\nmain: Aktiviert\nnew: Nicht hinzugefügt\n", ""),
         ("Local repositories:\nEnabled: Disabled\nmain: Enabled\nnew: Not added\n", "")),
    Case("repository switched", ["repos", "-d", "Enabled"], 0,
         ("Das Repository Enabled wurde deaktiviert\n", ""), ("Repository Enabled was disabled\n", ""),
         script={"reposCommand": [{"code": 0, "repos": {"Enabled": {"isEnabled": 0}}}]}),
    Case("repository error line", ["repos", "-e", "main"], 1,
         ("", "Fehler beim Aktivieren des Repositorys main: Not registered\n"),
         ("", "Error to enable repository main: Not registered\n")),
    Case("empty listing notice", ["repos", "--disabled", "-l"], 1,
         ("", "Es gibt keine deaktivierten Repositorys\n"), ("", "There are no disabled repositories\n"),
         script={"reposStatus": [{"code": 0}]}),
    Case("tool error line with an argument that is a message id", ["status", "-l", "-a", "-p", "Unknown"], 2,
         ("", "kelmo-subscription: Der Pool mit der ID Unknown wurde nicht gefunden\n"),
         ("", "kelmo-subscription: Pool with ID Unknown is not found\n")),
    # The library's own wording around the validator's text stays English.
    Case("validator message", ["status", "-i", "4a"], 105,
         ("", "--product-id: Ungültige ID 4a. Die Produkt-ID darf nur Ziffern enthalten\n"
              "Run with --help for more information.\n"),
         ("", "--product-id: Invalid ID 4a. Product ID must contain only digits\n"
              "Run with --help for more information.\n")),
    Case("JSON: keys and service texts as they are, the uptime text translated", ["-j", "health"], 0,
         ('{"errorCode":0,"message":"","parameters":{"api_version":"3","server_name":"Not found",'
          '"uptime":"Betriebszeit: 1:02:05","version":"1.2"},"type":"ServiceStatus"}\n', ""),
         ('{"errorCode":0,"message":"","parameters":{"api_version":"3","server_name":"Not found",'
          '"uptime":"Uptime: 1:02:05","version":"1.2"},"type":"ServiceStatus"}\n', "")),
    Case("JSON: service message with braces", ["status", "-c", "--json"], 0,
         ('{"errorCode":0,"message":"Grüße {} vom Server","parameters":{"uuid":"{}-7f3a"},'
          '"type":"ClientStatus"}\n', ""),
         ('{"errorCode":0,"message":"Grüße {} vom Server","parameters":{"uuid":"{}-7f3a"},'
          '"type":"ClientStatus"}\n', "")),
    Case("JSON: the tool's error document", ["-j", "status", "-l", "-a", "-p", "7"], 2,
         ('{"errorCode":2,"message":"Der Pool mit der ID 7 wurde nicht gefunden"}\n', ""),
         ('{"errorCode":2,"message":"Pool with ID 7 is not found"}\n', "")),
]


class TranslationTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        locale_env = _german_locale_environment()
        german = {**locale_env, "LC_ALL": GERMAN_LOCALE}
        # Environments in which the German catalogue must be used...
        cls.german_environments = {
            "LC_ALL": german,
            "LANG alone": {**locale_env, "LC_ALL": None, "LANG": GERMAN_LOCALE},
            "LC_MESSAGES alone": {**locale_env, "LC_ALL": None, "LANG": None, "LC_MESSAGES": GERMAN_LOCALE},
        }
        # ...and those in which every text is its English message id.
        cls.english_environments = {
            "C locale": {"LC_ALL": "C"},
            "C.UTF-8 locale": {"LC_ALL": "C.UTF-8"},
            "LANGUAGE is ignored in the C locale": {"LC_ALL": "C", "LANGUAGE": "de"},
            "locale not installed": {"LC_ALL": None, "LANG": "xx_YY.UTF-8"},
            "no German catalogue": {**german, "LD_LIBRARY_PATH": str(_library_without_catalogue())},
        }
        # A German locale that is not installed falls back to the C locale.
        if "de_lu.utf8" not in _installed_locales():
            cls.english_environments["German locale not installed"] = {"LC_ALL": None, "LANG": "de_LU.UTF-8"}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(_temp, ignore_errors=True)

    def check_environments(self, environments, language):
        for env_name, env in environments.items():
            for case in CASES:
                with self.subTest(f"{env_name}: {case.name}"):
                    stdout, stderr = getattr(case, language)
                    result = run(case.args, script=case.script or SCRIPT, env={**env, "TZ": "UTC"})
                    # The usage line names the program as it was started.
                    result.stdout_bytes = re.sub(rb"(?m)^(Usage|Aufruf): \S*kelmo-subscription",
                                                 rb"\1: kelmo-subscription", result.stdout_bytes)
                    self.assertRun(result, status=case.status, stdout=stdout, stderr=stderr)

    def test_german_texts(self):
        self.check_environments(self.german_environments, "german")

    def test_english_message_ids(self):
        self.check_environments(self.english_environments, "english")

    def test_prompts_translated_typed_names_passed_unchanged(self):
        script = {"registerClient": [{"code": 0}], "reposGetCertificate": [{"code": 0}]}
        result = run(["register"], script=script, stdin="Passwort\nBenutzername\n".encode(),
                     env=self.german_environments["LC_ALL"])
        self.assertTrue(result.stdout.startswith("Benutzername: Passwort: "), result.stdout)
        self.assertIn("Registrierungsstatus: Registriert\n", result.stdout)
        registrations = [call["args"] for call in result.calls if call["op"] == "registerClient"]
        self.assertEqual([args[:2] for args in registrations], [["Passwort", "Benutzername"]])

    def test_local_service_library_finds_the_build_tree_catalogue(self):
        result = run(["health", "-h"], library="local", env=self.german_environments["LC_ALL"])
        self.assertRun(result, status=0, stderr="")
        self.assertEqual(result.stdout.splitlines()[0], "Betriebszustand des Servers prüfen")


if __name__ == "__main__":
    unittest.main()
