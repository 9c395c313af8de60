"""The JSON Schemas of docs/schema/ (draft 2020-12), and the check that the
harness applies to every JSON document the tool writes: one compact
document per line, each valid against the schema of its type."""

import json
from pathlib import Path

from jsonschema import Draft202012Validator

SCHEMA_DIR = Path(__file__).resolve().parent.parent.parent / "docs" / "schema"
SUFFIX = ".schema.json"


def _inlined(node, schemas: dict):
    """node with every reference to a sibling file replaced by that schema,
    so that validation needs no reference resolver (whose interface differs
    between jsonschema versions)."""
    if isinstance(node, dict):
        if set(node) >= {"$ref"} and node["$ref"].endswith(SUFFIX):
            target = {k: v for k, v in schemas[node["$ref"][:-len(SUFFIX)]].items() if k != "$schema"}
            rest = {k: v for k, v in node.items() if k != "$ref"}
            return {**_inlined(target, schemas), **rest}
        return {key: _inlined(value, schemas) for key, value in node.items()}
    if isinstance(node, list):
        return [_inlined(value, schemas) for value in node]
    return node


def _validators() -> dict:
    schemas = {path.name[:-len(SUFFIX)]: json.loads(path.read_text(encoding="utf-8"))
               for path in SCHEMA_DIR.glob("*" + SUFFIX)}
    validators = {}
    for name, schema in schemas.items():
        Draft202012Validator.check_schema(schema)
        validators[name] = Draft202012Validator(_inlined(schema, schemas))
    return validators


VALIDATORS = _validators()


def schema_name(document) -> str:
    """The schema a document is written to: its "type", or for the
    documents without one, their shape."""
    if isinstance(document, dict):
        if "type" in document:
            return str(document["type"])
        return "Registration" if "ClientStatus" in document else "Error"
    if isinstance(document, list) and document:
        first = document[0]
        if isinstance(first, dict) and "poolId" in first:
            return "PoolList"
        if isinstance(first, dict) and first.get("type") == "ReposStatus":
            return "ReposResults"
    return "ProductList"


def check_json_lines(stdout: bytes) -> None:
    """Raises AssertionError for a JSON line of stdout that does not parse or
    does not match its schema. Lines that are not JSON (text output) pass."""
    for line in stdout.split(b"\n"):
        if not line.startswith((b"{", b"[")):
            continue
        try:
            document = json.loads(line.decode("utf-8"))
        except ValueError as error:
            raise AssertionError(f"not one JSON document: {line!r}: {error}") from None
        name = schema_name(document)
        validator = VALIDATORS.get(name)
        if validator is None:
            raise AssertionError(f"no schema for type {name!r}: {line!r}")
        errors = sorted(validator.iter_errors(document), key=lambda error: list(error.absolute_path))
        if errors:
            where = "/".join(map(str, errors[0].absolute_path))
            raise AssertionError(f"{name} document does not match {name}{SUFFIX} at /{where}: "
                                 f"{errors[0].message}\n{line!r}")
