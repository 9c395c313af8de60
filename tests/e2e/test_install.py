"""cmake --install into a temporary DESTDIR: every file in its standard place,
the installed tool runs there on the installed library and catalogue, and the
installed manual page renders without warnings and covers every subcommand
and option."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from e2e import BUILD_DIR
from test_completion import help_of

SOURCE_DIR = Path(__file__).resolve().parent.parent.parent
TIMEOUT = 60


def cache_value(name: str, default: str) -> str:
    match = re.search(rf"^{name}:\w+=(.*)$", (BUILD_DIR / "CMakeCache.txt").read_text(), re.M)
    return match.group(1) if match and match.group(1) else default


def unit_folder(prefix: str) -> str:
    """Where an install with this prefix puts systemd units: the folder given
    when configuring; for /usr the one where systemd looks for units of
    packages; else below the prefix."""
    given = cache_value("KELMO_SYSTEMD_UNIT_DIR", "")
    if given:
        return given
    if prefix == "/usr":
        found = subprocess.run(["pkg-config", "--variable=systemdsystemunitdir", "systemd"], capture_output=True,
                               text=True, timeout=TIMEOUT) if shutil.which("pkg-config") else None
        return found.stdout.strip() if found and found.returncode == 0 and found.stdout.strip() else "/lib/systemd/system"
    return prefix.rstrip("/") + "/lib/systemd/system"


def readelf_dynamic(path: Path) -> str:
    return subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout


class InstallTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.destdir = Path(tempfile.mkdtemp(prefix="kelmo-install-"))
        completed = subprocess.run(["cmake", "--install", str(BUILD_DIR)], env={**os.environ, "DESTDIR": str(cls.destdir)},
                                   capture_output=True, text=True, timeout=TIMEOUT)
        if completed.returncode != 0:
            raise AssertionError(f"cmake --install failed: {completed.stdout}{completed.stderr}")
        cls.prefix = cls.destdir / cache_value("CMAKE_INSTALL_PREFIX", "/usr/local").lstrip("/")
        cls.bindir = cls.prefix / cache_value("CMAKE_INSTALL_BINDIR", "bin")
        cls.libdir = cls.prefix / cache_value("CMAKE_INSTALL_LIBDIR", "lib")
        cls.tool = cls.bindir / "kelmo-subscription"
        cls.manual = cls.prefix / "share/man/man1/kelmo-subscription.1"
        cls.unit = (cls.destdir / unit_folder(cache_value("CMAKE_INSTALL_PREFIX", "/usr/local")).lstrip("/")
                    / "kelmo-license-server.service")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir, ignore_errors=True)

    def run_installed(self, args, lang="C"):
        """Runs the installed tool with nothing of the build tree in its
        environment. Installed under a prefix outside the loader's own
        directories, it finds its library through its relative RUNPATH; into
        the system library directory (a /usr build) it has none, and the
        DESTDIR copy of the library is named with LD_LIBRARY_PATH."""
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("KELMO_", "LD_", "LC_", "LANG"))}
        env.update(LC_ALL=lang, TZ="UTC", KELMO_SUBSCRIPTION_ROOT=str(self.destdir / "state"))
        if "RUNPATH" not in readelf_dynamic(self.tool):
            env["LD_LIBRARY_PATH"] = str(self.libdir)
        return subprocess.run([str(self.tool), *args], capture_output=True, text=True, env=env, cwd=self.destdir,
                              timeout=TIMEOUT)

    def test_files_in_their_standard_places(self):
        share = self.prefix / "share"
        installed = sorted(str(path.relative_to(self.destdir)) for path in self.destdir.rglob("*")
                           if path.is_file() or path.is_symlink())
        expected = sorted(str(path.relative_to(self.destdir)) for path in [
            self.tool,
            self.libdir / "libkelmo-subscription.so.0",
            self.libdir / "libkelmo-subscription.so.0.7.0",
            share / "locale/de/LC_MESSAGES/kelmo-subscription.mo",
            share / "locale/de/LC_MESSAGES/kelmo-subscription-service.mo",
            self.manual,
            share / "bash-completion/completions/kelmo-subscription",
            share / "zsh/vendor-completions/_kelmo-subscription",
            share / "fish/vendor_completions.d/kelmo-subscription.fish",
            self.bindir / "kelmo-license-server",
            share / "man/man1/kelmo-license-server.1",
            self.unit,
            self.unit.parent / "kelmo-subscription-renewal.service",
            self.unit.parent / "kelmo-subscription-renewal.timer",
        ])
        self.assertEqual([path for path in installed if not path.startswith("state")], expected)
        self.assertTrue(os.access(self.tool, os.X_OK))
        # The renewal runs the installed tool, daily, spread over a fleet, and
        # only on a machine that holds a license server's token.
        units = self.unit.parent
        service = (units / "kelmo-subscription-renewal.service").read_text()
        self.assertIn(f"\nExecStart=/{self.tool.relative_to(self.destdir)} repos -u\n", service)
        self.assertIn("\nConditionPathExists=/var/lib/kelmo-subscription/server-token\n", service)
        timer = (units / "kelmo-subscription-renewal.timer").read_text()
        for line in ["OnCalendar=daily", "RandomizedDelaySec=4h", "Persistent=true", "WantedBy=timers.target"]:
            self.assertIn(f"\n{line}\n", timer)
        self.assertEqual(os.readlink(self.libdir / "libkelmo-subscription.so.0"), "libkelmo-subscription.so.0.7.0")
        self.assertIn("Library soname: [libkelmo-subscription.so.0]",
                      readelf_dynamic(self.libdir / "libkelmo-subscription.so.0.7.0"))

    def test_installed_files_are_the_built_ones(self):
        pairs = [
            (self.manual, BUILD_DIR / "man/kelmo-subscription.1"),
            (self.prefix / "share/locale/de/LC_MESSAGES/kelmo-subscription.mo",
             BUILD_DIR / "locale/de/LC_MESSAGES/kelmo-subscription.mo"),
            (self.prefix / "share/locale/de/LC_MESSAGES/kelmo-subscription-service.mo",
             BUILD_DIR / "locale/de/LC_MESSAGES/kelmo-subscription-service.mo"),
            (self.prefix / "share/bash-completion/completions/kelmo-subscription",
             BUILD_DIR / "completion/kelmo-subscription"),
            (self.prefix / "share/zsh/vendor-completions/_kelmo-subscription",
             BUILD_DIR / "completion/_kelmo-subscription"),
            (self.prefix / "share/fish/vendor_completions.d/kelmo-subscription.fish",
             BUILD_DIR / "completion/kelmo-subscription.fish"),
        ]
        for installed, built in pairs:
            with self.subTest(installed.name):
                self.assertEqual(installed.read_bytes(), built.read_bytes())

    def test_runpath_names_no_build_directory(self):
        dynamic = readelf_dynamic(self.tool)
        self.assertNotIn(str(BUILD_DIR), dynamic)
        self.assertNotIn("RPATH)", dynamic, "RPATH would outrank LD_LIBRARY_PATH")
        runpath = re.search(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", dynamic)
        if runpath:
            self.assertTrue(runpath.group(1).startswith("$ORIGIN/"), runpath.group(1))

    def test_installed_tool_runs_on_the_installed_library(self):
        result = self.run_installed(["-V"])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "Version: 0.7.0\n", ""))
        env = {key: value for key, value in os.environ.items() if not key.startswith(("KELMO_", "LD_"))}
        if "RUNPATH" not in readelf_dynamic(self.tool):
            env["LD_LIBRARY_PATH"] = str(self.libdir)
        ldd = subprocess.run(["ldd", str(self.tool)], capture_output=True, text=True, env=env, check=True).stdout
        loaded = re.search(r"libkelmo-subscription\.so\.0 => (\S+)", ldd)
        self.assertIsNotNone(loaded, ldd)
        self.assertEqual(Path(loaded.group(1)).resolve(), (self.libdir / "libkelmo-subscription.so.0.7.0").resolve())

    def test_installed_tool_speaks_german_from_the_installed_catalogue(self):
        # The build tree's catalogue is out of reach: only the installed one,
        # found from the installed library's place, can translate.
        cases = [("de_DE.UTF-8", "Registrierungsstatus: Nicht registriert\n"),
                 ("C", "Registration status: Not registered\n")]
        for lang, expected in cases:
            with self.subTest(lang):
                result = self.run_installed(["status", "-c"], lang=lang)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, expected, ""))
        # The local service's own message, from its own installed catalogue.
        result = self.run_installed(["unregister"], lang="de_DE.UTF-8")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "Meldung: Dieser Rechner ist nicht registriert\nRegistrierungsstatus: Unbekannt\n", ""))

    def test_installed_completion_completes(self):
        completion = self.prefix / "share/bash-completion/completions/kelmo-subscription"
        script = (f"source {shlex.quote(str(completion))}; COMP_WORDS=(kelmo-subscription st); COMP_CWORD=1; "
                  '_kelmo_subscription; printf "%s\\n" "${COMPREPLY[@]}"')
        completed = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True,
                                   timeout=TIMEOUT)
        self.assertEqual((completed.stdout, completed.stderr), ("status\n", ""))


class InstallPrefixTest(unittest.TestCase):
    """cmake --install --prefix X: the units follow the prefix given when
    installing, not the one the tree was configured with."""

    def test_units_follow_the_install_prefix(self):
        units = ["kelmo-license-server.service", "kelmo-subscription-renewal.service",
                 "kelmo-subscription-renewal.timer"]
        # (prefix, whether the install says that systemd does not look there)
        cases = [("/opt/kelmo", True), ("/usr", False), ("/usr/local", True)]
        for prefix, told in cases:
            with self.subTest(prefix), tempfile.TemporaryDirectory(prefix="kelmo-prefix-") as destdir:
                completed = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", prefix],
                                           env={**os.environ, "DESTDIR": destdir}, capture_output=True, text=True,
                                           timeout=TIMEOUT)
                self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
                folder = Path(destdir) / unit_folder(prefix).lstrip("/")
                installed = sorted(path.name for path in Path(destdir).rglob("kelmo-*")
                                   if path.suffix in (".service", ".timer"))
                self.assertEqual(installed, sorted(units))
                for unit in units:
                    self.assertTrue((folder / unit).is_file(), f"{unit} not in {folder}")
                self.assertEqual("where systemd does not look" in completed.stdout, told, completed.stdout)
                # The units start the binaries of this prefix, not the configured one's.
                bindir = prefix.rstrip("/") + "/bin"
                self.assertIn(f"\nExecStart={bindir}/kelmo-subscription repos -u\n",
                              (folder / "kelmo-subscription-renewal.service").read_text())
                server_unit = (folder / "kelmo-license-server.service").read_text()
                self.assertIn(f"\nExecStartPre={bindir}/kelmo-license-server init ", server_unit)
                self.assertIn(f"\nExecStart={bindir}/kelmo-license-server serve ", server_unit)


class ManualPageTest(unittest.TestCase):
    """The manual page as built from man/: renders cleanly and names every
    subcommand and option that the tool's help lists."""

    PAGE = BUILD_DIR / "man/kelmo-subscription.1"

    def test_renders_without_warnings(self):
        commands = [
            ["groff", "-ww", "-man", "-Tutf8", str(self.PAGE)],
            ["man", "--warnings", "-l", str(self.PAGE)],
        ]
        for width in ("60", "80", "132"):
            for command in commands:
                with self.subTest(f"{command[0]} at {width} columns"):
                    completed = subprocess.run(command, capture_output=True, timeout=TIMEOUT,
                                               env={**os.environ, "MANWIDTH": width, "LC_ALL": "C.UTF-8",
                                                    "MANPAGER": "cat", "PAGER": "cat"})
                    self.assertEqual(completed.returncode, 0)
                    self.assertEqual(completed.stderr.decode(), "")
                    self.assertIn(b"kelmo-subscription", completed.stdout)

    def test_every_subcommand_and_option_is_described(self):
        source = self.PAGE.read_text(encoding="utf-8").replace("\\-", "-")
        sections = dict(re.findall(r"^\.SS (\S+)\n(.*?)(?=^\.S[SH] )", source, re.M | re.S))
        root_options, subcommands = help_of([])
        self.assertEqual(len(subcommands), 11)
        missing = []
        for name in subcommands:
            if name not in sections:
                missing.append(f"section {name}")
                continue
            options, _ = help_of([name])
            for option in options:
                if option not in ("-h", "--help", "-v", "--verbose", "-j", "--json") and \
                        not re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", sections[name]):
                    missing.append(f"{name} {option}")
        options_section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", source, re.M | re.S).group(1)
        missing += [f"root {option}" for option in root_options if option not in options_section]
        self.assertEqual(missing, [])

    def test_exit_statuses_and_json_documents_are_described(self):
        source = self.PAGE.read_text(encoding="utf-8")
        exit_section = re.search(r"^\.SH EXIT STATUS\n(.*?)^\.SH ", source, re.M | re.S).group(1)
        for code in ("105", "106", "107", "108", "109", "114"):
            with self.subTest(code):
                self.assertRegex(exit_section, rf"(?m)^\.B {code}$")
        json_section = re.search(r"^\.SH JSON OUTPUT\n(.*?)^\.SH ", source, re.M | re.S).group(1)
        for document in ("ClientStatus", "ProductStatus", "AttachStatus", "AutoAttachStatus", "ServiceStatus",
                         "ReposStatus", "RepoInfo", "ConfigStatus", "ExportStatus", "poolId"):
            with self.subTest(document):
                self.assertIn(f'"{document}"', json_section)


if __name__ == "__main__":
    unittest.main()
