"""The layer rule, checked on every quoted #include of the programs' sources:
a program includes only its own folders, common/ and (the service libraries)
the service interface; common/ includes none of the programs; within the
tool and the local service a layer includes only the layers below it."""

import re
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Where a quoted include is looked for after the includer's own folder: the
# include directories that the build gives the programs.
INCLUDE_ROOTS = ("", "src", "localservice", "tests/scripted")

SCANNED = ("common", "src", "tools", "localservice", "server", "tests/scripted")

TOOL = ("tool/output", "service", "common")
LOCAL = ("local/messages", "common")

# Each room and the rooms it may include, its own among them.
ALLOWED = {
    "common": {"common"},
    "service": {"service"},
    "tool/output": set(TOOL),
    "tool/commands": {"tool/commands", *TOOL},
    "tool/app": {"tool/app", "tool/commands", *TOOL},
    "tool/tools": {"tool/tools", "tool/app", "tool/commands", *TOOL},
    "local/messages": set(LOCAL),
    "local/formats": {"local/formats", *LOCAL},
    "local/storage": {"local/storage", "local/formats", *LOCAL},
    "local/remote": {"local/remote", "local/storage", "local/formats", *LOCAL},
    "local/operations": {"local/operations", "local/remote", "local/storage", "local/formats", "service", *LOCAL},
    "server": {"server", "common"},
    "scripted": {"scripted", "service", "common"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".h", ".cc", ".h.in")


def room(relative: Path) -> str:
    """The room of a file, given relative to the source root."""
    parts = relative.parts
    top = parts[0]
    if top in ("common", "server"):
        return top
    if top == "tools":
        return "tool/tools"
    if top == "src":
        return "service" if parts[1] == "service" else f"tool/{parts[1]}"
    if top == "localservice":
        return f"local/{parts[1]}"
    if parts[:2] == ("tests", "scripted"):
        return "scripted"
    raise ValueError(f"{relative} is in no room")


def resolve(root: Path, includer: Path, name: str) -> list:
    """The files an include may mean: the includer's folder first, then the
    include roots (every one that holds it; a generated header by its .in)."""
    own = includer.parent / name
    if own.is_file():
        return [own]
    found = []
    for base in INCLUDE_ROOTS:
        candidate = root / base / name
        for path in (candidate, candidate.with_name(candidate.name + ".in")):
            if path.is_file():
                found.append(path)
    return found


def violations(root: Path) -> list:
    """Every include that breaks the rule, as readable lines."""
    found = []
    for top in SCANNED:
        for path in sorted((root / top).rglob("*")):
            if not path.is_file() or not path.name.endswith(SOURCE_SUFFIXES):
                continue
            relative = path.relative_to(root)
            source = room(relative)
            for name in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                targets = resolve(root, path, name)
                if len(targets) != 1:
                    what = "no file" if not targets else "more than one file: " + ", ".join(
                        str(t.relative_to(root)) for t in targets)
                    found.append(f'{relative}: "{name}" names {what}')
                    continue
                target = room(targets[0].relative_to(root))
                if target not in ALLOWED[source]:
                    found.append(f'{relative}: "{name}" reaches from {source} into {target}')
    return found


class IncludeLayersTest(unittest.TestCase):
    def test_every_include_of_the_sources_keeps_the_layers(self):
        self.assertEqual(violations(ROOT), [])

    def test_a_wrong_include_is_caught(self):
        # A small tree holding one file per room, and one planted include each.
        files = {
            "common/text.h": "",
            "src/service/kelmo_subscription.h": "",
            "src/output/i18n.h": "",
            "src/commands/commands.h": "",
            "src/app/application.h": "",
            "src/app/version.h.in": "",
            "tools/gen_completion.cc": "",
            "localservice/messages/translate.h": "",
            "localservice/formats/store.h": "",
            "localservice/storage/log.h": "",
            "localservice/remote/http_client.h": "",
            "localservice/operations/session.h": "",
            "server/log.h": "",
            "server/api.cc": "",
            "tests/scripted/script.h": "",
        }
        cases = [
            # (includer, include, what the checker must say, or None when allowed)
            ("src/commands/commands.h", "output/i18n.h", None),
            ("src/app/application.h", "app/version.h", None),
            ("tools/gen_completion.cc", "app/application.h", None),
            ("localservice/operations/session.h", "remote/http_client.h", None),
            ("localservice/operations/session.h", "service/kelmo_subscription.h", None),
            ("server/api.cc", "log.h", None),
            ("server/api.cc", "common/text.h", None),
            ("tests/scripted/script.h", "service/kelmo_subscription.h", None),
            ("localservice/storage/log.h", "output/i18n.h", "from local/storage into tool/output"),
            ("common/text.h", "service/kelmo_subscription.h", "from common into service"),
            ("common/text.h", "localservice/formats/store.h", "from common into local/formats"),
            ("src/output/i18n.h", "commands/commands.h", "from tool/output into tool/commands"),
            ("src/commands/commands.h", "storage/log.h", "from tool/commands into local/storage"),
            ("server/api.cc", "remote/http_client.h", "from server into local/remote"),
            ("server/api.cc", "service/kelmo_subscription.h", "from server into service"),
            ("localservice/formats/store.h", "storage/log.h", "from local/formats into local/storage"),
            ("localservice/remote/http_client.h", "operations/session.h", "from local/remote into local/operations"),
            ("tests/scripted/script.h", "output/i18n.h", "from scripted into tool/output"),
            ("src/output/i18n.h", "missing.h", '"missing.h" names no file'),
        ]
        for includer, include, expected in cases:
            with self.subTest(includer=includer, include=include), tempfile.TemporaryDirectory() as tmp:
                root = Path(tmp)
                for name, text in files.items():
                    (root / name).parent.mkdir(parents=True, exist_ok=True)
                    (root / name).write_text(text)
                (root / includer).write_text(f'#include "{include}"\n')
                found = violations(root)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])

    def test_an_include_that_two_folders_answer_is_caught(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            for name in ("src/output/words.h", "localservice/output/words.h", "src/commands/commands.h"):
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text("")
            (root / "src/commands/commands.h").write_text('#include "output/words.h"\n')
            found = violations(root)
            self.assertEqual(len(found), 1, found)
            self.assertIn("more than one file", found[0])


if __name__ == "__main__":
    unittest.main()
