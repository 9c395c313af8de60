"""The expected bytes of the tool's output, built from the script's records, and
the table rows that pair a scripted run with what it must show."""

import json
from typing import NamedTuple

from e2e import run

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


def compact(value) -> str:
    """One JSON document as the tool prints it: compact, keys sorted, one line."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n"


def uptime_text(seconds: int) -> str:
    hours = int(seconds / 3600)  # truncating toward zero, as the tool does
    rest = seconds - hours * 3600
    minutes = int(rest / 60)
    return f"Uptime: {hours}:{minutes:02d}:{rest - minutes * 60:02d}"


def parameters(record):
    """The "parameters" member: null when empty, the uptime shown as text."""
    found = {key: uptime_text(int(value)) if key == "uptime" else value
             for key, value in (record.get("parameters") or {}).items()}
    return found or None


def client_doc(record):
    return {"errorCode": record.get("code", 0), "message": record.get("message", ""),
            "parameters": parameters(record), "type": "ClientStatus"}


def service_doc(record):
    return {"errorCode": record.get("code", 0), "message": record.get("message", ""),
            "parameters": parameters(record), "type": "ServiceStatus"}


def attach_doc(record):
    return {"activatedProductIds": sorted(set(record.get("activatedProductIds", []))),
            "errorCode": record.get("code", 0), "message": record.get("message", ""),
            "parameters": parameters(record), "type": "AttachStatus"}


def auto_attach_doc(record):
    return {"attachResults": [attach_doc(r) for r in record.get("attachResults", [])],
            "errorCode": record.get("code", 0), "message": record.get("message", ""),
            "parameters": parameters(record), "type": "AutoAttachStatus"}


def product_doc(record):
    return {"errorCode": record.get("code", 0), "id": record.get("id", ""),
            "licenseEndDate": record.get("licenseEndDate", 0),
            "licenseStartDate": record.get("licenseStartDate", 0), "message": record.get("message", ""),
            "name": record.get("name", ""), "parameters": parameters(record), "serial": record.get("serial", ""),
            "type": "ProductStatus"}


def repo_info_doc(name, info):
    options = {key: sorted(set(values)) for key, values in info.get("options", {}).items()}
    return {"components": sorted(set(info.get("components", []))) or None, "isEnabled": info.get("isEnabled", 0),
            "name": name, "options": options or None, "suite": info.get("suite", ""), "type": "RepoInfo",
            "url": info.get("url", "")}


def repos_doc(record):
    return {"errorCode": record.get("code", 0), "message": record.get("message", ""),
            "parameters": parameters(record),
            "repos": [repo_info_doc(name, info) for name, info in sorted(record.get("repos", {}).items())],
            "type": "ReposStatus"}


def registration_doc(client, auto_attach=None, certificate=None):
    return compact({"AutoAttachStatus": auto_attach_doc(auto_attach) if auto_attach is not None else None,
                    "ClientStatus": client_doc(client),
                    "ReposStatus": repos_doc(certificate) if certificate is not None else None})


def config_doc(code=0, message="", value="", values=None):
    return compact({"errorCode": code, "message": message, "type": "ConfigStatus", "value": value,
                    "values": values})


def error_doc(code, message):
    """The document of a failure that has no record of the service behind it."""
    return compact({"errorCode": code, "message": message})


class Case(NamedTuple):
    """One row of a table: a run on the scripted service and all that it must show."""

    name: str
    args: list
    script: dict
    stdout: str
    stderr: str
    status: int
    calls: list  # the service's calls, after the two logVerbose calls
    verbose: tuple = (False, False)  # the values of those two logVerbose calls


def check_case(test, case):
    test.assertRun(run(case.args, script=case.script), status=case.status, stdout=case.stdout, stderr=case.stderr,
                   calls=verbose_calls(*case.verbose) + case.calls)
