"""The local service under a pseudo-locale: a catalogue made from the
service's template marks every message id with "##". A message that a day of
failures shows without the mark was written without tr(), or its id is
missing from the template."""

import json
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from e2e import BUILD_DIR, E2ETestCase, run
from test_german_day import BROKEN_SETTINGS, LOCAL_DAY, SHARED_CODE_DAY, shows

TEMPLATE = Path(__file__).resolve().parent.parent.parent / "po" / "service" / "kelmo-subscription-service.pot"
# The tool's own messages (its domain is not marked) that name no text of the service.
TOOL_ONLY = re.compile(r"^(Export failed with error, please check the log|Cleared|Successful export|"
                       r"Cannot (get|set) option \".*\")$")


def messages_of(value) -> list:
    """Every "message" of a JSON document, at any depth."""
    if isinstance(value, list):
        return [message for item in value for message in messages_of(item)]
    if isinstance(value, dict):
        own = [value["message"]] if isinstance(value.get("message"), str) else []
        return own + [message for key, item in value.items() if key != "message" for message in messages_of(item)]
    return []


def pseudo_library(folder: Path) -> Path:
    """A copy of the local service library whose locale directory holds the
    "##" catalogue of the service's domain for the language xx."""
    messages = folder / "locale" / "xx" / "LC_MESSAGES"
    messages.mkdir(parents=True)
    english = subprocess.run(["msgen", "--no-wrap", str(TEMPLATE)], check=True, capture_output=True,
                             text=True).stdout.replace("charset=CHARSET", "charset=UTF-8")
    marked = subprocess.run(["msgfilter", "--keep-header", "--no-wrap", "sed", "-e", "s/^/##/"],
                            input=english, check=True, capture_output=True, text=True).stdout
    subprocess.run(["msgfmt", "-o", str(messages / "kelmo-subscription-service.mo"), "-"], input=marked,
                   check=True, text=True)
    for library in BUILD_DIR.glob("libkelmo-subscription.so*"):
        shutil.copy(library, folder / library.name, follow_symlinks=True)
    return folder


class ServicePseudoLocaleTest(E2ETestCase):
    def test_every_message_of_the_service_is_translated(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp)
            library = pseudo_library(folder / "lib")
            root = folder / "root"
            (folder / "kaputt.tar.gz").write_bytes(b"kein Archiv")
            env = {"LC_ALL": "C.UTF-8", "LANGUAGE": "xx", "LD_LIBRARY_PATH": str(library),
                   "KELMO_SUBSCRIPTION_ROOT": str(root)}
            messages = 0
            for args in LOCAL_DAY:
                if args == ["config", "-a"]:
                    (root / "kelmo-subscription.conf").write_text(BROKEN_SETTINGS, encoding="utf-8")
                result = run(["-j", *args], library="local", env=env, cwd=tmp)
                for document in map(json.loads, result.stdout.splitlines()):
                    for line in (line for message in messages_of(document) for line in message.splitlines()):
                        if TOOL_ONLY.match(line):
                            continue
                        messages += 1
                        with self.subTest(" ".join(args), message=line):
                            self.assertIn("##", line)
            # The log keeps the failures, marked as they were answered.
            log = (root / "service.log").read_text(encoding="utf-8")
            self.assertIn("##Wrong user name or password", log)
        self.assertGreater(messages, 20)

    def test_the_shared_code_s_messages_are_translated(self):
        # The failure is the first message of its run, or inside one of the service's.
        with tempfile.TemporaryDirectory() as tmp:
            library = pseudo_library(Path(tmp) / "lib")
            for what, damage, commands, message in SHARED_CODE_DAY:
                root = Path(tmp) / what.replace(" ", "-")
                env = {"LC_ALL": "C.UTF-8", "LANGUAGE": "xx", "LD_LIBRARY_PATH": str(library),
                       "KELMO_SUBSCRIPTION_ROOT": str(root)}
                run(["status"], library="local", env=env, cwd=tmp)
                damage(root)
                results = [run(args, library="local", env=env, cwd=tmp) for args in commands]
                output = "".join(result.stdout + result.stderr for result in results)
                with self.subTest(what):
                    self.assertTrue(shows("##" + message, output), output)


if __name__ == "__main__":
    unittest.main()
