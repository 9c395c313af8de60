"""Keeps the message catalogues in step with the code, for both text
domains (the tool's of src/, the local service's own of localservice/ and of
the code it shares, common/): each
template holds exactly the message ids of its code, every text of that code
that reads like a message is one of them, and the German catalogues
translate each with its placeholders intact."""

import itertools
import re
import subprocess
import tempfile
import unittest
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
PO_DIR = ROOT / "po"
TEMPLATE = PO_DIR / "kelmo-subscription.pot"
SERVICE_PO_DIR = PO_DIR / "service"
SERVICE_TEMPLATE = SERVICE_PO_DIR / "kelmo-subscription-service.pot"
# (template, the folder of its LANG.po catalogues) of each text domain.
DOMAINS = {"kelmo-subscription": (TEMPLATE, PO_DIR), "kelmo-subscription-service": (SERVICE_TEMPLATE, SERVICE_PO_DIR)}
# The code whose messages are in the service's domain; the demo catalogue's
# names and keys are data that the machine shows as they are.
SERVICE_SOURCES = ("localservice", "common")
SERVICE_DATA = {ROOT / "common" / "demo_catalogue.cc"}


def _unquote(text: str) -> str:
    """The value of the inside of a PO string (C escapes)."""
    escapes = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "r": "\r"}
    return re.sub(r"\\(.)", lambda m: escapes.get(m.group(1), m.group(1)), text)


def read_po(path: Path) -> dict:
    """msgid -> (msgstr, flags) of the live entries of a PO file; obsolete
    entries (#~) and the header are left out."""
    entries = {}
    flags, key, fields = set(), None, {}

    def finish():
        if "msgid" in fields and fields["msgid"] != "":
            entries[fields["msgid"]] = (fields.get("msgstr", ""), frozenset(flags))

    for line in path.read_text(encoding="utf-8").splitlines() + [""]:
        if not line.strip():
            finish()
            flags, key, fields = set(), None, {}
        elif line.startswith("#,"):
            flags.update(flag.strip() for flag in line[2:].split(","))
        elif line.startswith("#"):
            continue
        else:
            match = re.match(r'^(msgid|msgstr|msgctxt|msgid_plural)\s+"(.*)"$', line)
            if match:
                key = match.group(1)
                fields[key] = _unquote(match.group(2))
            elif line.startswith('"') and key:
                fields[key] += _unquote(line[1:-1])
    return entries


_LITERAL = re.compile(
    r'//[^\n]*|/\*.*?\*/|\'(?:\\.|[^\'\\\n])*\'|R"\((.*?)\)"|(?:u8|u|U|L)?"((?:\\.|[^"\\\n])*)"', re.S)


def source_literals(path: Path):
    """(line, value) of every string literal of a C++ file, comments and
    include lines skipped; adjacent literals are not joined."""
    text = re.sub(r"^[ \t]*#[ \t]*include[^\n]*", "", path.read_text(encoding="utf-8"), flags=re.M)
    for match in _LITERAL.finditer(text):
        raw = match.group(1) if match.group(1) is not None else match.group(2)
        if raw is None:
            continue
        line = text.count("\n", 0, match.start()) + 1
        yield line, raw if match.group(1) is not None else _unquote(raw)


def joined_literals(path: Path):
    """(line, value) as source_literals, with literals that only blanks and
    line breaks separate joined into one, as the compiler joins them."""
    text = re.sub(r"^[ \t]*#[ \t]*include[^\n]*", "", path.read_text(encoding="utf-8"), flags=re.M)
    joined, last_end = [], None
    for match in _LITERAL.finditer(text):
        raw = match.group(1) if match.group(1) is not None else match.group(2)
        if raw is None:
            continue
        value = raw if match.group(1) is not None else _unquote(raw)
        if joined and last_end is not None and not text[last_end:match.start()].strip():
            joined[-1] = (joined[-1][0], joined[-1][1] + value)
        else:
            joined.append((text.count("\n", 0, match.start()) + 1, value))
        last_end = match.end()
    return joined


def _without_log_calls(text: str) -> str:
    """The text with the arguments of logInfo(...) and logEvent(...) blanked out: the service's
    log of what it did stays English (its failures are translated before
    they are logged)."""
    out, at = [], 0
    for match in re.finditer(r"\blog(Info|Event)\(", text):
        if match.start() < at:
            continue
        depth, i = 1, match.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        out.append(text[at:match.end()])
        out.append(re.sub(r"[^\n]", " ", text[match.end():i]))
        at = i
    out.append(text[at:])
    return "".join(out)


def service_message_candidates(path: Path):
    """(line, value) of the literals of a local service file that read like
    messages, log lines left out, as are the contents of the files the
    service writes: whole lines ("...\\n"), comment lines ("# ...") and
    "Field: " headers of deb822 sources, the repository certificate and HTTP
    requests; and the names of operations ("Keos::productStatus")."""
    original = path.read_text(encoding="utf-8")
    stripped = Path(path)
    with tempfile.NamedTemporaryFile("w", suffix=path.suffix, encoding="utf-8", delete=False) as copy:
        copy.write(_without_log_calls(original))
        stripped = Path(copy.name)
    try:
        for line, text in joined_literals(stripped):
            if text.startswith("#") or text.endswith("\n") or re.match(r"^[A-Z][\w-]*:( |$)", text) or "::" in text:
                continue
            if reads_like_message(text):
                yield line, text
    finally:
        stripped.unlink()


def reads_like_message(text: str) -> bool:
    """A capitalised word ("Registered", "Ok") or words with a blank between
    them: the shape of every message id, and of no JSON key, option name,
    type name or parameter key of the tool."""
    if text.startswith("-"):
        return False
    return bool(re.match(r"[A-Z][a-z]+\b", text) or re.search(r"[A-Za-z]{2,} [A-Za-z]{2,}", text))


def format_fields(text: str) -> list:
    """The replacement fields of an fmt format string, in order; raises
    ValueError on a stray brace."""
    fields, i = [], 0
    while i < len(text):
        if text.startswith("{{", i) or text.startswith("}}", i):
            i += 2
        elif text[i] == "{":
            end = text.find("}", i)
            if end < 0 or "{" in text[i + 1:end]:
                raise ValueError(f"unclosed field in {text!r}")
            fields.append(text[i:end + 1])
            i = end + 1
        elif text[i] == "}":
            raise ValueError(f"stray closing brace in {text!r}")
        else:
            i += 1
    return fields


def same_meaning(source_field: str, translated_field: str) -> bool:
    """Fields match exactly; a date field may reorder its strftime
    conversions and change the text between them."""
    if source_field == translated_field:
        return True
    date = re.compile(r"^\{:(%.*)\}$")
    source, translated = date.match(source_field), date.match(translated_field)
    if not (source and translated):
        return False
    conversions = lambda pattern: Counter(re.findall(r"%[A-Za-z]", pattern))
    return conversions(source.group(1)) == conversions(translated.group(1))


def linguas() -> list:
    lines = (PO_DIR / "LINGUAS").read_text().splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


class TemplateTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.template = read_po(TEMPLATE)

    def test_template_holds_exactly_the_extracted_ids(self):
        with tempfile.TemporaryDirectory() as tmp:
            fresh_path = Path(tmp) / "fresh.pot"
            subprocess.run([str(PO_DIR / "extract-messages"), str(fresh_path)], check=True, timeout=60)
            fresh = read_po(fresh_path)
        self.assertGreater(len(fresh), 50, "the extraction found hardly any message id")
        self.assertEqual(sorted(set(fresh) - set(self.template)), [],
                         "ids in the code but not in po/kelmo-subscription.pot: run `ninja pot update-po`")
        self.assertEqual(sorted(set(self.template) - set(fresh)), [],
                         "ids in po/kelmo-subscription.pot that the code no longer has: run `ninja pot update-po`")

    def test_every_text_that_reads_like_a_message_is_in_the_template(self):
        # Catches an id that reaches I18n through a variable without the N_ mark.
        unlisted = []
        for path in sorted((ROOT / "src").rglob("*")):
            if path.suffix not in (".cc", ".h"):
                continue
            for line, text in source_literals(path):
                if reads_like_message(text) and text not in self.template:
                    unlisted.append(f"{path.relative_to(ROOT)}:{line}: {text!r}")
        self.assertEqual(unlisted, [], "mark these with N_() (or pass them to I18n) and run `ninja pot`")

    def test_service_template_holds_exactly_the_extracted_ids(self):
        service = read_po(SERVICE_TEMPLATE)
        with tempfile.TemporaryDirectory() as tmp:
            fresh_path = Path(tmp) / "fresh.pot"
            subprocess.run([str(PO_DIR / "extract-service-messages"), str(fresh_path)], check=True, timeout=60)
            fresh = read_po(fresh_path)
        self.assertGreater(len(fresh), 100, "the extraction found hardly any message id of the service")
        self.assertEqual(sorted(set(fresh) - set(service)), [],
                         "ids in the code but not in the service's template: run `ninja pot update-po`")
        self.assertEqual(sorted(set(service) - set(fresh)), [],
                         "ids in the service's template that the code no longer has: run `ninja pot update-po`")
        # The shared code's messages are among them.
        self.assertTrue({"Cannot lock {}: {}", "expected an object", "{} cannot be loaded: {}"} <= set(fresh))

    def test_every_text_of_the_service_that_reads_like_a_message_is_in_its_template(self):
        # Catches a failure message written without tr() or N_().
        service = read_po(SERVICE_TEMPLATE)
        unlisted = []
        paths = sorted(path for folder in SERVICE_SOURCES for path in (ROOT / folder).rglob("*"))
        for path in paths:
            if path.suffix not in (".cc", ".h") or path in SERVICE_DATA:
                continue
            for line, text in service_message_candidates(path):
                if text not in service:
                    unlisted.append(f"{path.relative_to(ROOT)}:{line}: {text!r}")
        self.assertEqual(unlisted, [], "pass these to tr() (or mark them with N_()) and run `ninja pot`")

    def test_the_service_scanner_skips_log_lines_and_file_contents(self):
        code = ('void f() {\n'
                '    logInfo("registered as " + uuid +\n'
                '            " in the organization " + name);\n'
                '    return Failure{"Cannot open " + path};\n'
                '    text += "Types: deb\\n";\n'
                '    text += "# Settings of the service.\\n";\n'
                '    return tr("The archive {} is refused: "\n'
                '              "{}", path, why);\n'
                '    guarded("Keos::productStatus", body);\n'
                '}\n')
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "sample.cc"
            path.write_text(code, encoding="utf-8")
            found = list(service_message_candidates(path))
        self.assertEqual(found, [(4, "Cannot open "), (7, "The archive {} is refused: {}")])

    def test_entries_are_not_checked_as_printf_formats(self):
        for template in (self.template, read_po(SERVICE_TEMPLATE)):
            flagged = sorted(msgid for msgid, (_, flags) in template.items() if "c-format" in flags)
            self.assertEqual(flagged, [])
        self.assertIn("no-c-format", self.template["Uptime: {}:{:02d}:{:02d}"][1])

    def test_the_scanner_tells_messages_from_other_texts(self):
        cases = [("Registered", True), ("Not found", True), ("Ok", True), ("{}: {}", False),
                 ("errorCode", False), ("ExportStatus", False), ("-v,--verbose", False),
                 ("SECTION.KEY=VALUE", False), ("support_id", False), ("kelmo-subscription: ", False),
                 ("Pool with ID {} is not found", True)]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(reads_like_message(text), expected)


class TranslationCatalogueTest(unittest.TestCase):
    maxDiff = None

    def test_every_language_translates_every_id_with_its_placeholders(self):
        self.assertIn("de", linguas())
        for (domain, (template_path, po_dir)), lang in itertools.product(DOMAINS.items(), linguas()):
            template = read_po(template_path)
            with self.subTest(f"{domain}: {lang}"):
                catalogue = read_po(po_dir / f"{lang}.po")
                self.assertEqual(sorted(set(template) - set(catalogue)), [], "untranslated: run `ninja update-po`")
                self.assertEqual(sorted(set(catalogue) - set(template)), [], "stale entries")
                problems = []
                for msgid, (msgstr, flags) in catalogue.items():
                    if not msgstr:
                        problems.append(f"empty translation of {msgid!r}")
                    elif "fuzzy" in flags:
                        problems.append(f"fuzzy translation of {msgid!r}")
                    elif "c-format" in flags:
                        problems.append(f"{msgid!r} is marked c-format")
                    else:
                        try:
                            source, translated = format_fields(msgid), format_fields(msgstr)
                        except ValueError as error:
                            problems.append(str(error))
                            continue
                        if len(source) != len(translated) or not all(map(same_meaning, source, translated)):
                            problems.append(f"placeholders of {msgid!r} changed in {msgstr!r}")
                self.assertEqual(problems, [])

    def test_placeholder_rules(self):
        cases = [
            ("{}", "{}", True),
            ("{:%Y-%m-%d %H:%M:%S}", "{:%d.%m.%Y %H:%M:%S}", True),
            ("{:%Y-%m-%d %H:%M:%S}", "{:%d.%m. %H:%M:%S}", False),  # the year lost
            ("{:02d}", "{}", False),
            ("{}", "{:%Y}", False),
        ]
        for source, translated, expected in cases:
            with self.subTest(f"{source} -> {translated}"):
                self.assertEqual(same_meaning(source, translated), expected)
        self.assertEqual(format_fields('Option "{}" {{x}}'), ["{}"])
        for broken in ("a {", "a }", "{{}"):
            with self.subTest(broken), self.assertRaises(ValueError):
                format_fields(broken)


if __name__ == "__main__":
    unittest.main()
