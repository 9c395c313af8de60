"""What a run must show: the fixed texts around the tool's output, the JSON
documents as what they must carry, and the table rows that pair a scripted run
with all that it must show.

The shape of a JSON document is pinned once: in the renderer's unit tests, the
schemas of docs/schema/ and one literal document per type in these tests.
Every other JSON run is checked for what the command decides: which documents,
of which type, in which order, and the members that the command itself fills."""

import json
from itertools import zip_longest
from typing import NamedTuple, Optional

from e2e import run
from json_schemas import schema_name

TOOL = "kelmo-subscription: "  # the prefix of the tool's own messages on standard error
HINT = "Run with --help for more information.\n"  # follows every command-line error
RULE = "-" * 20 + "\n"  # between the blocks of a text view


def verbose_calls(first=False, final=False):
    """The two logVerbose calls of a run that got past the command line."""
    return [("logVerbose", [first]), ("logVerbose", [final])]


QUIET = verbose_calls()


def lines(*texts, prefix=""):
    """Each text as one line, prefix before it."""
    return "".join(f"{prefix}{text}\n" for text in texts)


class Doc(NamedTuple):
    """What one JSON document must be: the schema it is written to (its "type",
    or its shape for the documents without one), the values of the members
    named, and for a list, what each item must be (None: not looked at)."""

    kind: str
    members: dict
    items: Optional[list] = None


def doc(kind, items=None, **members) -> Doc:
    """A Doc; a member or item given as a Doc or a dict is itself checked so."""
    return Doc(kind, members, items)


class _Absent:
    def __repr__(self):
        return "<absent>"


ABSENT = _Absent()  # a member or item that a document lacks


def documents(stdout: str) -> list:
    """Standard output of a JSON run as its documents: every line one document."""
    *found, rest = stdout.split("\n")
    if rest:
        raise AssertionError(f"standard output ends inside a line: {rest!r}")
    try:
        return [json.loads(line) for line in found]
    except ValueError as error:
        raise AssertionError(f"a line of standard output is not one JSON document: {error}\n{stdout!r}") from None


def digest(value, expected):
    """value cut down to what expected looks at, so that the two compare equal
    exactly when value shows it; what value lacks shows as ABSENT."""
    if isinstance(expected, Doc) and isinstance(value, (dict, list)):
        members = {key: digest(value.get(key, ABSENT) if isinstance(value, dict) else ABSENT, want)
                   for key, want in expected.members.items()}
        items = None
        if expected.items is not None:
            found = value if isinstance(value, list) else []
            items = [digest(item, want) for item, want in zip_longest(found, expected.items, fillvalue=ABSENT)]
        return Doc(schema_name(value), members, items)
    if isinstance(expected, dict) and isinstance(value, dict):
        return {key: digest(value.get(key, ABSENT), want) for key, want in expected.items()}
    return value


def assert_output(test, result, stdout, **rest):
    """test.assertRun, with stdout either the exact text (str or bytes) or the
    list of Doc that a JSON run must write, one document per line."""
    if isinstance(stdout, list):
        found = documents(result.stdout)
        test.assertEqual([digest(value, want) for value, want in zip_longest(found, stdout, fillvalue=ABSENT)],
                         stdout, "JSON documents on standard output")
        test.assertRun(result, **rest)
    else:
        test.assertRun(result, stdout=stdout, **rest)


class Case(NamedTuple):
    """One row of a table: a run on the scripted service and all that it must show."""

    name: str
    args: list
    script: dict
    stdout: object  # exact text, or a list of Doc for a JSON run
    stderr: str
    status: int
    calls: list  # the service's calls, after the two logVerbose calls
    verbose: tuple = (False, False)  # the values of those two logVerbose calls


def check_case(test, case):
    assert_output(test, run(case.args, script=case.script), case.stdout, status=case.status, stderr=case.stderr,
                  calls=verbose_calls(*case.verbose) + case.calls)
