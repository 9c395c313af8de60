"""The version is defined once, in CMakeLists.txt's project(VERSION): the
tool's -V, the built manual page and the package changelog (which keeps a
literal version of its own) must all say the same."""

import re
import subprocess
import unittest
from pathlib import Path

from e2e import BINARY, BUILD_DIR, TIMEOUT

SOURCE_DIR = Path(__file__).resolve().parent.parent.parent


def project_version() -> str:
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"^project\(kelmo-subscription VERSION ([0-9.]+) ", text, re.M).group(1)


class VersionTest(unittest.TestCase):
    def test_tool_manual_and_package_agree(self):
        version = project_version()
        completed = subprocess.run([str(BINARY), "-V"], capture_output=True, text=True, timeout=TIMEOUT,
                                   env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"})
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                         (0, f"Version: {version}\n", ""))

        page = (BUILD_DIR / "man/kelmo-subscription.1").read_text()
        self.assertRegex(page, re.compile(r'^\.TH KELMO\\-SUBSCRIPTION 1 \S+ "kelmo\\-subscription '
                                          + re.escape(version) + '" ', re.M))
        self.assertIn(f'"Version: {version}"', page)
        self.assertNotIn("@", page)

        first = (SOURCE_DIR / "debian/changelog").read_text().splitlines()[0]
        self.assertRegex(first, r"^kelmo-subscription \(" + re.escape(version) + r"(-[^)]*)?\) ")

    def test_the_version_alone_and_through_the_parser_agree(self):
        # "-V" or "--version" alone is answered before the command tree is
        # built; with another flag beside it, the parser answers.
        for language in ("C", "de_DE.UTF-8"):
            outputs = set()
            for words in (["-V"], ["--version"], ["-v", "-V"], ["-j", "--version"]):
                with self.subTest(language=language, words=words):
                    completed = subprocess.run([str(BINARY), *words], capture_output=True, text=True,
                                               timeout=TIMEOUT, env={"LC_ALL": language, "PATH": "/usr/bin:/bin"})
                    self.assertEqual((completed.returncode, completed.stderr), (0, ""))
                    self.assertRegex(completed.stdout, r"^\S+: " + re.escape(project_version()) + "\n$")
                    outputs.add(completed.stdout)
            self.assertEqual(len(outputs), 1, outputs)


if __name__ == "__main__":
    unittest.main()
