"""End-to-end scenarios of the local service: the real binary on the embedded
library with a temporary state root, from a fresh machine to unregistering,
and the cases where it must not lose state or let anything in."""

import io
import json
import os
import random
import signal
import stat
import subprocess
import tarfile
import tempfile
import time
import unittest
from pathlib import Path

import e2e
from e2e import E2ETestCase
from expected import RULE

FRESH_OS_PRODUCT = (
    "Product ID: 1001\n"
    "Product name: Kelmo OS\n"
    "Activation Status: Not activated\n"
    "Available activations: 7\n"
    "Security mode: Medium\n"
)


class Machine:
    """One state root, used by every run made through it."""

    def __init__(self, root: Path):
        self.root = root

    def run(self, *args, stdin=b""):
        return e2e.run(list(args), library="local", stdin=stdin,
                       env={"KELMO_SUBSCRIPTION_ROOT": str(self.root)})

    def json(self, *args):
        """The JSON documents a run printed, one per line."""
        result = self.run("-j", *args)
        return result, [json.loads(line) for line in result.stdout.splitlines() if line]

    def state(self):
        return json.loads((self.root / "state.json").read_text())

    def catalogue(self, path=None):
        return json.loads((path or self.root / "catalogue.json").read_text())

    def consumed(self, pool_id, product_id, path=None):
        for pool in self.catalogue(path)["pools"]:
            if pool["id"] == pool_id:
                for product in pool["products"]:
                    if product["id"] == product_id:
                        return product["consumed"]
        raise KeyError((pool_id, product_id))

    def serial_of(self, product_id):
        return next(a["serial"] for a in self.state()["activations"] if a["product_id"] == product_id)

    def register(self):
        result = self.run("register", "-u", "demo", "-p", "demo-password")
        assert result.returncode == 0, result.stdout + result.stderr
        return result


class LocalServiceTestCase(E2ETestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="kelmo-local-")
        self.dir = Path(self._dir.name)
        self.machine = Machine(self.dir / "root")

    def tearDown(self):
        self._dir.cleanup()

    def new_machine(self, name):
        return Machine(self.dir / name)

    def write_catalogue(self, name, pools, **extra):
        """A catalogue of the demo's shape with the given pools, as a file:// URL."""
        now = int(time.time())
        catalogue = {
            "server": {"name": "Test server", "version": "9", "api_version": "3", "started": now - 3661},
            "users": [{"name": "demo", "password": "demo-password", "organization": "Demo"}],
            "os_product": {"id": "1001", "name": "Kelmo OS"},
            "pools": pools,
            "repositories": [],
        }
        catalogue.update(extra)
        path = self.dir / name
        path.write_text(json.dumps(catalogue))
        return path, "file://" + str(path)


def pool(pool_id, product_id="1001", quantity=5, consumed=0, start=None, end=None):
    now = int(time.time())
    return {"id": pool_id, "products": [{
        "id": product_id, "name": f"Product {product_id}", "quantity": quantity, "consumed": consumed,
        "grade": "base", "start": start if start is not None else now - 86400,
        "end": end if end is not None else now + 86400 * 30}]}


class FreshMachine(LocalServiceTestCase):
    def test_fresh_root_is_seeded_private_and_not_registered(self):
        result = self.machine.run("status")
        self.assertRun(result, status=1, stdout="Registration status: Not registered\n" + RULE + FRESH_OS_PRODUCT,
                       stderr="")
        root = self.machine.root
        self.assertEqual(stat.S_IMODE(root.stat().st_mode), 0o700)
        for name in ("state.json", "catalogue.json", "kelmo-subscription.conf", ".lock"):
            self.assertEqual(stat.S_IMODE((root / name).stat().st_mode), 0o600, name)
        self.assertIsNone(self.machine.state()["registration"])

    def test_reading_commands_on_a_fresh_root(self):
        cases = [
            ("consumer", ["status", "-c"], 1, "Registration status: Not registered\n"),
            ("operating-system product", ["status", "-o"], 1, FRESH_OS_PRODUCT),
            ("installed products", ["status", "-l"], 1, FRESH_OS_PRODUCT + "\n"
             "Product ID: 2001\nProduct name: Kelmo Database Server\nActivation Status: Not activated\n"
             "Available activations: 4\nSecurity mode: Base\n"),
            ("product known, not installed", ["status", "-i", "2002"], 4,
             "Product ID: 2002\nProduct name: Kelmo Database Tools\nActivation Status: Not installed\n"
             "Available activations: 4\nSecurity mode: Base\n"),
            ("unknown product", ["status", "-i", "31337"], 3,
             "Product ID: 31337\nProduct name: Unknown\nActivation Status: Not found\n"),
            ("settings", ["config", "-l"], 0,
             'import.max_bytes="16777216"\nimport.max_entries="1000"\nlogging.file="true"\n'
             'repos.apt_root=""\nserver.ca_file=""\nserver.organization=""\nserver.proxy=""\nserver.timeout="30"\nserver.url=""\n'),
        ]
        self.check_cases(cases, lambda c: self.assertRun(self.machine.run(*c[1]), status=c[2], stdout=c[3]))

    def test_pools_of_the_server_need_a_registration(self):
        self.assertRun(self.machine.run("status", "-l", "-a"), status=2, stdout="",
                       stderr="kelmo-subscription: This machine is not registered; "
                              "the server's pools come with a registration\n")

    def test_health_of_the_demo_server(self):
        result = self.machine.run("health")
        self.assertEqual(result.returncode, 0)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:4], ["Server health status", "Version: 1.0.0", "API Version: 1",
                                     "Server name: Kelmo demo license server"])
        self.assertRegex(lines[4], r"^Uptime: 0:00:0\d$")


class Registration(LocalServiceTestCase):
    def test_refusals_say_why(self):
        cases = [
            ("wrong password", ["-u", "demo", "-p", "nope"], "Wrong user name or password"),
            ("unknown user", ["-u", "nobody", "-p", "demo-password"], "Wrong user name or password"),
            ("other organization", ["-u", "demo", "-p", "demo-password", "-o", "Other"],
             "The user demo is not a member of the organization Other"),
            # Refused before any traffic: the password would travel unprotected.
            ("plain http to another host", ["-u", "demo", "-p", "demo-password", "-s", "http://license.example.com"],
             "The license server URL http://license.example.com uses plain http, which would send the password "
             "unprotected: use https://"),
            ("a scheme that is no server", ["-u", "demo", "-p", "demo-password", "-s", "ftp://license.example.com"],
             "The license server URL ftp://license.example.com is not supported: use https://HOST for a license "
             "server or file:///path/catalogue.json"),
            ("missing catalogue", ["-u", "demo", "-p", "demo-password", "-s", "file:///nonexistent/c.json"],
             "The license server file:///nonexistent/c.json cannot be reached: /nonexistent/c.json does not exist"),
        ]

        def check(case):
            started = time.monotonic()
            result = self.machine.run("register", *case[1])
            self.assertRun(result, status=1, stdout=f"Message: {case[2]}\nRegistration status: Unknown\n")
            self.assertLess(time.monotonic() - started, 5)
            # A refused registration leaves the fresh root as it found it.
            self.assertFalse((self.machine.root / "state.json").exists())

        self.check_cases(cases, check)

    def test_register_status_and_unregister(self):
        result, (document,) = self.machine.json("register", "-u", "demo", "-p", "demo-password")
        self.assertEqual(result.returncode, 0)
        uuid = document["ClientStatus"]["parameters"]["uuid"]
        self.assertEqual(self.machine.state()["registration"]["uuid"], uuid)
        self.assertEqual(document["ReposStatus"]["errorCode"], 0)
        self.assertEqual(stat.S_IMODE((self.machine.root / "repository-access.cert").stat().st_mode), 0o600)

        self.assertRun(self.machine.run("status", "-c"), status=0,
                       stdout=f"Registration status: Registered\nClient ID: {uuid}\n")
        again = self.machine.run("register", "-u", "demo", "-p", "demo-password")
        self.assertEqual(again.returncode, 1)
        self.assertIn("This machine is already registered", again.stdout)

        self.assertEqual(self.machine.run("attach", "-p", "4001").returncode, 0)
        self.assertEqual(self.machine.consumed("4001", "1001"), 4)
        self.assertRun(self.machine.run("unregister"), status=0, stdout="Registration status: Not registered\n")
        self.assertEqual(self.machine.consumed("4001", "1001"), 3)  # given back
        self.assertEqual(self.machine.state()["activations"], [])
        self.assertFalse((self.machine.root / "repository-access.cert").exists())
        self.assertRun(self.machine.run("unregister"), status=1,
                       stdout="Message: This machine is not registered\nRegistration status: Unknown\n")

    def test_forced_registration_gives_the_old_activations_back(self):
        self.machine.register()
        self.machine.run("attach", "-p", "4002")
        old_uuid = self.machine.state()["registration"]["uuid"]
        result = self.machine.run("register", "-u", "demo", "-p", "demo-password", "-f")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotEqual(self.machine.state()["registration"]["uuid"], old_uuid)
        self.assertEqual(self.machine.state()["activations"], [])
        self.assertEqual(self.machine.consumed("4002", "2001"), 1)

    def test_catalogues_sign_with_their_own_key(self):
        self.machine.run("status")
        root = self.machine.root
        self.assertEqual(stat.S_IMODE((root / "catalogue.json.key").stat().st_mode), 0o600)
        self.assertRegex((root / "catalogue.json.pub").read_text(), r"^[A-Za-z0-9+/]{43}=\n$")
        # A catalogue made without a key gets one on its first attach, and
        # the activation carries the certificate it signed.
        path, url = self.write_catalogue("keyless.json", [pool("77")])
        self.machine.run("register", "-u", "demo", "-p", "demo-password", "-s", url)
        self.assertFalse(Path(str(path) + ".key").exists())
        self.assertEqual(self.machine.run("attach", "-p", "77").returncode, 0)
        self.assertEqual(stat.S_IMODE(Path(str(path) + ".key").stat().st_mode), 0o600)
        (activation,) = self.machine.state()["activations"]
        uuid = self.machine.state()["registration"]["uuid"]
        lines = activation["certificate"].split("\n")
        self.assertEqual(lines[:4], ["kelmo-activation-certificate 1", "serial: " + activation["serial"],
                                     "pool_id: 77", "product_id: 1001"])
        self.assertEqual(lines[10:12], ["machine: " + uuid, "organization: Demo"])
        self.assertRegex(activation["signature"], r"^[A-Za-z0-9+/]{86}==$")

    def test_another_catalogue_is_the_server(self):
        path, url = self.write_catalogue("other.json", [pool("77", quantity=1)])
        result = self.machine.run("register", "-u", "demo", "-p", "demo-password", "-s", url)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertRun(self.machine.run("attach", "-p", "77"), status=0,
                       stdout="Attach status: Attached\nActivated Products: 1001\n")
        self.assertEqual(self.machine.consumed("77", "1001", path), 1)
        # A second machine on the same server finds no free activation.
        other = self.new_machine("other")
        other.run("register", "-u", "demo", "-p", "demo-password", "-s", url)
        self.assertRun(other.run("attach", "-p", "77"), status=1,
                       stdout="Message: No free activations left in pool 77: product 1001 has 1 of 1 activations "
                              "consumed\nAttach status: Unknown\n")
        health = self.machine.run("health")
        self.assertIn("Server name: Test server\n", health.stdout)
        self.assertRegex(health.stdout, r"Uptime: 1:01:0\d\n")

    def test_server_url_from_the_settings(self):
        _, url = self.write_catalogue("configured.json", [pool("88")])
        self.assertEqual(self.machine.run("config", "-s", f"server.url={url}").returncode, 0)
        self.machine.register()
        self.assertEqual(self.machine.state()["registration"]["server_url"], url)
        _, (pools,) = self.machine.json("status", "-l", "-a")
        self.assertEqual([p["poolId"] for p in pools], ["88"])


class Activations(LocalServiceTestCase):
    def setUp(self):
        super().setUp()
        self.machine.register()

    def test_attach_changes_status_and_exit_codes(self):
        m = self.machine
        self.assertEqual(m.run("status", "-o").returncode, 1)
        self.assertEqual(m.run("status").returncode, 1)
        self.assertRun(m.run("attach", "-p", "4001"), status=0,
                       stdout="Attach status: Attached\nActivated Products: 1001\n")
        serial = m.serial_of("1001")
        result = m.run("status", "-o")
        self.assertEqual(result.returncode, 0)
        self.assertIn(f"Activation Status: Activated\nSerial number: {serial}\nSupport ID: KS-1001-STD\n",
                      result.stdout)
        self.assertEqual(m.run("status").returncode, 0)
        self.assertEqual(m.run("status", "-l").returncode, 1)  # 2001 is not activated yet
        self.assertEqual(m.run("status", "-l", "-a", "-p", "4001").returncode, 0)
        self.assertEqual(m.run("attach", "-p", "4002").returncode, 0)
        self.assertEqual(m.run("status", "-l").returncode, 0)
        self.assertEqual(m.consumed("4001", "1001"), 4)
        self.assertEqual(m.consumed("4002", "2002"), 2)

    def test_attach_refusals(self):
        self.machine.run("attach", "-p", "4001")
        before = (self.machine.root / "catalogue.json").read_text()
        cases = [
            ("unknown pool", "999", "Pool 999 is not known to the license server Kelmo demo license server"),
            ("no free activations", "4003",
             "No free activations left in pool 4003: product 1001 has 2 of 2 activations consumed"),
            ("attached already", "4001", "Pool 4001 is already attached to this machine (serial number "
             + self.machine.serial_of("1001") + ")"),
        ]
        self.check_cases(cases, lambda c: self.assertRun(
            self.machine.run("attach", "-p", c[1]), status=1, stdout=f"Message: {c[2]}\nAttach status: Unknown\n"))
        expired = self.machine.run("attach", "-p", "4004")
        self.assertEqual(expired.returncode, 1)
        self.assertRegex(expired.stdout, r"^Message: The license of product 3001 in pool 4004 expired on "
                                         r"\d{4}-\d\d-\d\d\n")
        self.assertEqual((self.machine.root / "catalogue.json").read_text(), before)

    def test_expired_activation(self):
        now = int(time.time())
        path, url = self.write_catalogue("short.json", [pool("61", end=now + 2)])
        self.machine.run("register", "-u", "demo", "-p", "demo-password", "-s", url, "-f")
        self.assertEqual(self.machine.run("attach", "-p", "61").returncode, 0)
        self.assertEqual(self.machine.run("status", "-o").returncode, 0)
        time.sleep(3.1)
        result = self.machine.run("status", "-o")
        self.assertEqual(result.returncode, 2)
        self.assertIn("Activation Status: Expired\n", result.stdout)

    def test_remove_by_serial_by_pool_and_clear(self):
        m = self.machine
        m.run("attach", "-p", "4001")
        m.run("attach", "-p", "4002")
        serial = m.serial_of("1001")
        self.assertRun(m.run("remove", "-s", serial), status=0,
                       stdout=f"Removed the activation: serial number {serial} of product 1001 (Kelmo OS) "
                              "from pool 4001\n")
        self.assertEqual(m.consumed("4001", "1001"), 3)
        self.assertEqual(m.run("status", "-o").returncode, 1)
        self.assertRun(m.run("remove", "-s", serial), status=1, stdout="",
                       stderr=f"kelmo-subscription: Failed to remove activation: There is no activation with "
                              f"the serial number {serial}\n")
        result = m.run("remove", "-p", "4002")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith("Removed the activations of pool 4002: serial number "))
        self.assertEqual(m.consumed("4002", "2001"), 1)
        self.assertRun(m.run("remove", "-p", "4002"), status=1,
                       stderr="kelmo-subscription: Failed to remove activation: There is no activation from "
                              "the pool 4002\n")
        m.run("attach", "-p", "4001")
        m.run("attach", "-p", "4002")
        _, (cleared,) = m.json("clear")
        self.assertEqual(cleared["errorCode"], 0)
        self.assertEqual(cleared["parameters"]["removed"], "3")
        self.assertEqual(m.state()["activations"], [])
        self.assertEqual((m.consumed("4001", "1001"), m.consumed("4002", "2001")), (3, 1))
        self.assertRun(m.run("clear"), status=0, stdout="Cleared\n")

    def test_auto_attach_on_registration(self):
        other = self.new_machine("auto")
        result, (document,) = other.json("register", "-u", "demo", "-p", "demo-password", "-a")
        self.assertEqual(result.returncode, 0, result.stdout)
        auto = document["AutoAttachStatus"]
        self.assertEqual(auto["errorCode"], 0)
        self.assertEqual(sorted(r["parameters"]["pool_id"] for r in auto["attachResults"]), ["4001", "4002"])
        self.assertEqual(other.run("status", "-l").returncode, 0)


class Archives(LocalServiceTestCase):
    def setUp(self):
        super().setUp()
        self.machine.register()
        self.machine.run("attach", "-p", "4001")
        self.machine.run("attach", "-p", "4002")

    def members(self, path):
        with tarfile.open(path, "r:gz") as archive:
            return sorted(archive.getnames())

    def test_export_and_import_into_a_fresh_root(self):
        target = self.dir / "all"
        self.assertRun(self.machine.run("export", "-f", str(target)), status=0, stdout="Successful export\n")
        path = self.dir / "all.tar.gz"
        serials = sorted(a["serial"] for a in self.machine.state()["activations"])
        self.assertEqual(self.members(path), sorted(["kelmo-activations/manifest.json"] +
                                                    [f"kelmo-activations/{s}.json" for s in serials]))
        self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o600)

        # A second machine of the same catalogue: its server signed them.
        fresh = self.new_machine("fresh")
        fresh.run("register", "-u", "demo", "-p", "demo-password", "-s", self.catalogue_url())
        result, (records,) = fresh.json("import", "-f", str(path))
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(sorted(r["serial"] for r in records), serials)
        self.assertEqual(sorted(r["errorCode"] for r in records), [0, 0, 4])  # 2002 is not installed there
        self.assertEqual(sorted(a["serial"] for a in fresh.state()["activations"]), serials)
        result, (os_product,) = fresh.json("status", "-o")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(os_product["serial"], self.machine.serial_of("1001"))
        # Importing again changes nothing.
        self.assertEqual(fresh.run("import", "-f", str(path)).returncode, 0)
        self.assertEqual(len(fresh.state()["activations"]), 3)
        text = fresh.run("import", "-f", str(path)).stdout
        self.assertTrue(text.startswith("Imported products:\n"), text)

    def test_export_of_chosen_products(self):
        self.assertEqual(self.machine.run("export", "-f", str(self.dir / "db"), "-i", "2001").returncode, 0)
        self.assertEqual(self.members(self.dir / "db.tar.gz"), sorted([
            "kelmo-activations/manifest.json", f"kelmo-activations/{self.machine.serial_of('2001')}.json"]))

    def test_failed_export_leaves_no_archive(self):
        cases = [
            ("product without activation", ["-f", str(self.dir / "none"), "-i", "3001"], self.dir / "none.tar.gz"),
            ("missing folder", ["-f", str(self.dir / "no" / "where")], self.dir / "no" / "where.tar.gz"),
        ]

        def check(case):
            self.assertRun(self.machine.run("export", *case[1]), status=1, stdout="",
                           stderr="kelmo-subscription: Export failed with error, please check the log\n")
            self.assertFalse(case[2].exists())
            self.assertEqual([p.name for p in self.dir.iterdir() if p.name.endswith(".part")], [])

        self.check_cases(cases, check)
        log = (self.machine.root / "service.log").read_text()
        self.assertIn("failed: product 3001 has no activation on this machine", log)

    def catalogue_url(self):
        return "file://" + str(self.machine.root / "catalogue.json")

    def entries(self, path):
        """The archive's certificate entries as name to JSON document."""
        with tarfile.open(path, "r:gz") as archive:
            return {m.name: json.loads(archive.extractfile(m).read()) for m in archive.getmembers()
                    if m.isfile() and not m.name.endswith("manifest.json")}

    def rewrite(self, source, name, change):
        """A hand-made copy of an archive: each certificate entry's JSON passed through change."""
        entries = self.entries(source)

        def build(archive):
            manifest = json.dumps({"format": "kelmo-subscription-activations", "activations": len(entries)})
            for entry, document in [("kelmo-activations/manifest.json", None)] + sorted(entries.items()):
                data = (manifest if document is None else json.dumps(change(dict(document)))).encode()
                info = tarfile.TarInfo(entry)
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
        return self.write_tar(name, build)

    def test_import_takes_only_certificates_its_server_signed(self):
        self.machine.run("export", "-f", str(self.dir / "os"), "-i", "1001")
        source = self.dir / "os.tar.gz"
        serial = self.machine.serial_of("1001")
        (document,) = self.entries(source).values()
        self.assertTrue(document["certificate"].startswith("kelmo-activation-certificate 1\nserial: " + serial))
        what = f"the certificate of product 1001 (serial number {serial})"
        unsigned = f"{what} is not signed: it was exported before activation certificates were signed, " \
                   "and only signed certificates are imported"
        foreign = f"{what} is not signed by the license server of this machine"

        def without(*keys):
            return lambda d: {k: v for k, v in d.items() if k not in keys}

        def changed(key, value):
            return lambda d: {**d, key: value(d[key])}

        cases = [
            ("old archive, no certificate", without("certificate", "signature"), unsigned),
            ("no signature", without("signature"), unsigned),
            ("forged signature", changed("signature", lambda v: "A" * 86 + "=="), foreign),
            ("signature not base64", changed("signature", lambda v: "not base64"), foreign),
            ("tampered certificate", changed("certificate", lambda v: v.replace("end: ", "end: 9")), foreign),
            ("other serial signed", changed("serial", lambda v: str(int(v) + 1)), None),
        ]
        fresh = self.new_machine("second")
        fresh.run("register", "-u", "demo", "-p", "demo-password", "-s", self.catalogue_url())
        before = (fresh.root / "state.json").read_bytes()
        for name, change, reason in cases:
            with self.subTest(name):
                path = self.rewrite(source, name.replace(" ", "-").replace(",", "") + ".tar.gz", change)
                result = fresh.run("import", "-f", str(path))
                self.assertEqual(result.returncode, 1, result.stdout)
                if reason is not None:
                    self.assertRun(result, status=1, stdout="",
                                   stderr=f"kelmo-subscription: Import error: The archive {path} is refused: "
                                          f"{reason}\n")
                self.assertEqual((fresh.root / "state.json").read_bytes(), before)
        with self.subTest("signed by another catalogue"):
            other = self.new_machine("other")
            other.register()
            self.assertRun(other.run("import", "-f", str(source)), status=1, stdout="",
                           stderr=f"kelmo-subscription: Import error: The archive {source} is refused: {foreign}\n")
        with self.subTest("unsigned fields that lie count for nothing"):
            path = self.rewrite(source, "lying.tar.gz", lambda d: {**d, "end": 4102444800, "pool_id": "9999"})
            self.assertEqual(fresh.run("import", "-f", str(path)).returncode, 0)
            (held,) = fresh.state()["activations"]
            self.assertEqual((held["end"], held["pool_id"]), (document["end"], document["pool_id"]))
            # The catalogue recorded its holder: it moved to this machine.
            self.assertEqual(held["source"], "attach")

    def write_tar(self, name, build):
        path = self.dir / name
        with tarfile.open(path, "w:gz") as archive:
            build(archive)
        return path

    def test_malicious_and_broken_archives_are_refused(self):
        def add(archive, name, data=b"x", kind=tarfile.REGTYPE, link=""):
            info = tarfile.TarInfo(name)
            info.type = kind
            info.linkname = link
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            archive.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)

        manifest = json.dumps({"format": "kelmo-subscription-activations", "activations": 1}).encode()
        good = self.dir / "good"
        self.machine.run("export", "-f", str(good))
        whole = (self.dir / "good.tar.gz").read_bytes()
        (self.dir / "truncated.tar.gz").write_bytes(whole[: len(whole) // 2])
        (self.dir / "text.tar.gz").write_bytes(b"just some text\n" * 10)
        cases = [
            ("absolute path", lambda a: add(a, "/tmp/evil.json"), "the entry \"/tmp/evil.json\" has an absolute path"),
            ("dot-dot", lambda a: add(a, "kelmo-activations/../../evil.json"),
             "the entry \"kelmo-activations/../../evil.json\" leads out of the archive with \"..\""),
            ("symbolic link", lambda a: add(a, "kelmo-activations/1.json", kind=tarfile.SYMTYPE, link="/etc/passwd"),
             "the entry \"kelmo-activations/1.json\" is a symbolic link"),
            ("hard link", lambda a: (add(a, "kelmo-activations/manifest.json", manifest),
                                     add(a, "kelmo-activations/1.json", kind=tarfile.LNKTYPE,
                                         link="kelmo-activations/manifest.json")),
             "the entry \"kelmo-activations/1.json\" is a hard link"),
            ("device", lambda a: add(a, "kelmo-activations/1.json", kind=tarfile.CHRTYPE),
             "the entry \"kelmo-activations/1.json\" is a character device"),
            ("foreign", lambda a: add(a, "notes.txt", b"hello"),
             "the entry \"notes.txt\" does not belong to an activation archive"),
        ]
        state_before = (self.machine.root / "state.json").read_bytes()
        fresh = self.new_machine("victim")
        fresh.run("status", "-c")
        fresh_before = (fresh.root / "state.json").read_bytes()

        def check_refused(path, reason):
            result = fresh.run("import", "-f", str(path))
            self.assertRun(result, status=1, stdout="",
                           stderr=f"kelmo-subscription: Import error: The archive {path} is refused: {reason}\n")
            self.assertEqual((fresh.root / "state.json").read_bytes(), fresh_before)

        for name, build, reason in cases:
            with self.subTest(name):
                check_refused(self.write_tar(name.replace(" ", "-") + ".tar.gz", build), reason)
        with self.subTest("truncated"):
            result = fresh.run("import", "-f", str(self.dir / "truncated.tar.gz"))
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stderr, r"^kelmo-subscription: Import error: The archive .*truncated\.tar\.gz "
                                            r"(cannot be read|is refused: it is damaged): .*truncated")
        with self.subTest("not an archive"):
            result = fresh.run("import", "-f", str(self.dir / "text.tar.gz"))
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stderr, r"^kelmo-subscription: Import error: The archive .*text\.tar\.gz ")
        with self.subTest("missing"):
            self.assertRun(fresh.run("import", "-f", str(self.dir / "missing")), status=1,
                           stderr=f"kelmo-subscription: Import error: Cannot open the archive "
                                  f"{self.dir}/missing.tar.gz: No such file or directory\n")
        with self.subTest("too many entries for the settings"):
            fresh.run("config", "-s", "import.max_entries=2")
            check_refused(self.dir / "good.tar.gz", "it holds more than 2 entries")
        with self.subTest("JSON record of a refusal"):
            result, (document,) = fresh.json("import", "-f", str(self.dir / "truncated.tar.gz"))
            self.assertEqual(result.returncode, 1)
            self.assertEqual([p["errorCode"] for p in document], [5])
        self.assertEqual((self.machine.root / "state.json").read_bytes(), state_before)
        self.assertFalse(Path("/tmp/evil.json").exists())
        self.assertFalse((self.dir / "evil.json").exists())


class Settings(LocalServiceTestCase):
    def test_set_get_list_and_validate(self):
        m = self.machine
        self.assertRun(m.run("config", "-s", "server.organization=Demo", "import.max_entries=50"), status=0,
                       stdout="", stderr="")
        self.assertRun(m.run("config", "-g", "server.organization", "import.max_entries"), status=0,
                       stdout='server.organization="Demo"\nimport.max_entries="50"\n')
        self.assertIn('import.max_entries="50"\n', m.run("config", "-l").stdout)
        config_file = m.root / "kelmo-subscription.conf"
        self.assertRun(m.run("config", "-a"), status=0,
                       stderr=f"The settings file {config_file} is valid\n" + "".join(
                           f'{line}\n' for line in ['import.max_bytes="16777216"', 'import.max_entries="50"',
                                                    'logging.file="true"', 'server.ca_file=""',
                                                    'server.organization="Demo"', 'server.proxy=""',
                                                    'server.timeout="30"', 'server.url=""']))

    def test_refused_values_and_unknown_settings(self):
        m = self.machine
        cases = [
            ("unknown", "color.mode=dark"),
            ("not a boolean", "logging.file=perhaps"),
            ("out of range", "import.max_entries=0"),
            ("not a URL", "server.url=/just/a/path"),
        ]

        def check(case):
            self.assertRun(m.run("config", "-s", case[1]), status=1, stdout="",
                           stderr=f'Cannot set option "{case[1]}"\n')

        self.check_cases(cases, check)
        self.assertRun(m.run("config", "-g", "color.mode"), status=1,
                       stderr='kelmo-subscription: Cannot get option "color.mode"\n')
        self.assertEqual(m.run("config", "-g", "logging.file").stdout, 'logging.file="true"\n')

    def test_hand_edited_file_keeps_its_comments_on_set(self):
        m = self.machine
        m.run("status", "-c")
        config_file = m.root / "kelmo-subscription.conf"
        hand_written = (
            "; Edited by the administrator.\n"
            "[logging]\n"
            "  # keep the log\n"
            "  file = yes   \n"
            "\n"
            "[server]\n"
            "# the one from the data centre\n"
            "url = file:///srv/license/catalogue.json\n"
        )
        config_file.write_text(hand_written)
        self.assertEqual(m.run("config", "-s", "logging.file=no", "import.max_bytes=4096").returncode, 0)
        self.assertEqual(config_file.read_text(), hand_written.replace("  file = yes   \n", "  file = no\n")
                         + "\n[import]\nmax_bytes = 4096\n")
        self.assertEqual(stat.S_IMODE(config_file.stat().st_mode), 0o600)

    def test_validate_reports_every_problem_and_commit_refuses_a_broken_file(self):
        m = self.machine
        m.run("status", "-c")
        config_file = m.root / "kelmo-subscription.conf"
        broken = "[server]\nurl = nowhere\nwhat is this\n[logging]\nfile = 3\ncolour = red\n"
        config_file.write_text(broken)
        self.assertRun(m.run("config", "-a"), status=1, stdout="", stderr=(
            f"{config_file}:2: server.url takes a URL such as file:///path/catalogue.json, not \"nowhere\"\n"
            f"{config_file}:3: expected \"[section]\", \"key = value\" or a comment\n"
            f"{config_file}:5: logging.file takes a boolean (true or false), not \"3\"\n"
            f"{config_file}:6: unknown setting logging.colour\n"
            'logging.colour="red"\nlogging.file="3"\nserver.url="nowhere"\n'))
        result = m.run("config", "-s", "import.max_entries=5")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, f"The settings file {config_file} is not changed: line 3: expected "
                                        "\"[section]\", \"key = value\" or a comment\n")
        self.assertEqual(config_file.read_text(), broken)


class Repositories(LocalServiceTestCase):
    def register_holding_everything(self):
        """Registers with the system's pool and the database pool attached,
        which between them grant every repository of the demo catalogue."""
        self.machine.register()
        for pool_id in ("4001", "4002"):
            self.assertEqual(self.machine.run("attach", "-p", pool_id).returncode, 0, pool_id)

    def test_repository_commands_need_a_registration(self):
        message = "This machine is not registered; the subscription's repositories come with a registration"
        self.assertRun(self.machine.run("repos", "-l", "-a"), status=1, stdout="", stderr=message + "\n")
        self.assertRun(self.machine.run("repos", "-e", "kelmo-os-main"), status=1, stdout="",
                       stderr=f"Error to enable repository kelmo-os-main: {message}\n")
        self.assertRun(self.machine.run("repos", "-u"), status=1,
                       stdout=f"Message: {message}\nRepository status: Error\n")

    def test_available_repositories_follow_the_products_held(self):
        m = self.machine
        m.register()
        # (attach or remove, pool, repositories available after it)
        steps = [
            (None, None, []),
            ("attach", "4002", ["kelmo-database"]),
            ("attach", "4001", ["kelmo-database", "kelmo-os-main", "kelmo-os-updates"]),
            ("remove", "4002", ["kelmo-os-main", "kelmo-os-updates"]),
            ("remove", "4001", []),
        ]
        for command, pool_id, available in steps:
            with self.subTest(command=command, pool=pool_id):
                if command:
                    self.assertEqual(m.run(command, "-p", pool_id).returncode, 0)
                listed = m.run("repos", "-l", "-a")
                if available:
                    self.assertRun(listed, status=0, stdout="Available repositories:\n" + "".join(
                        f"{name}: Not added\n" for name in available))
                else:
                    self.assertRun(listed, status=1, stderr="There are no available repositories\n")

    def test_list_enable_disable_and_sources_files(self):
        m = self.machine
        self.register_holding_everything()
        self.assertRun(m.run("repos", "-l", "-a"), status=0, stdout=(
            "Available repositories:\nkelmo-database: Not added\nkelmo-os-main: Not added\n"
            "kelmo-os-updates: Not added\n"))
        self.assertRun(m.run("repos"), status=1, stderr="There are no local repositories\n")
        self.assertRun(m.run("repos", "-e", "kelmo-os-main"), status=0,
                       stdout="Repository kelmo-os-main was enabled\n")
        apt = m.root / "apt" / "etc" / "apt"
        sources = apt / "sources.list.d" / "kelmo-kelmo-os-main.sources"
        keyring = apt / "keyrings" / "kelmo-kelmo-os-main.asc"
        # The tree is under the 0700 state root, where APT's sandbox user
        # cannot reach a keyring: the key is written into the sources file,
        # which APT reads as root (each line indented, an empty one as " .").
        key = next(r["key"] for r in json.loads((m.root / "catalogue.json").read_text())["repositories"]
                   if r["name"] == "kelmo-os-main")
        embedded = "".join(f" {line}\n" if line else " .\n" for line in key.splitlines())
        self.assertEqual(sources.read_text(), (
            "# Repository kelmo-os-main of the subscription, written by kelmo-subscription.\n"
            "Types: deb\nURIs: https://repo.kelmo.example/os\nSuites: kelmo3\nComponents: contrib main\n"
            f"Enabled: yes\nSigned-By:\n{embedded}Architectures: amd64 arm64\n"))
        self.assertTrue(embedded.startswith(" -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n"))
        self.assertFalse(keyring.exists())
        # APT reads sources after dropping its privileges.
        self.assertEqual(stat.S_IMODE(sources.stat().st_mode), 0o644)
        self.assertEqual(m.run("repos", "-e", "kelmo-database").returncode, 0)
        self.assertRun(m.run("repos", "-d", "kelmo-database"), status=0,
                       stdout="Repository kelmo-database was disabled\n")
        self.assertIn("Enabled: no\n", (apt / "sources.list.d" / "kelmo-kelmo-database.sources").read_text())
        self.assertRun(m.run("repos", "-l", "--enabled"), status=0, stdout="Enabled repositories:\nkelmo-os-main\n")
        self.assertRun(m.run("repos", "-l", "--disabled"), status=0,
                       stdout="Disabled repositories:\nkelmo-database\n")
        self.assertRun(m.run("repos", "-l", "-a"), status=0, stdout=(
            "Available repositories:\nkelmo-database: Disabled\nkelmo-os-main: Enabled\n"
            "kelmo-os-updates: Not added\n"))
        _, (switched,) = m.json("repos", "-e", "kelmo-database")
        self.assertEqual(list(r["name"] for r in switched["repos"]), ["kelmo-database"])
        self.assertEqual(switched["repos"][0]["isEnabled"], 1)
        self.assertRun(m.run("repos", "-i"), status=0, stdout=(
            "Repository kelmo-database was disabled\nRepository kelmo-os-main was disabled\n"))
        self.assertRun(m.run("repos", "-l"), status=0, stdout=(
            "Local repositories:\nkelmo-database: Disabled\nkelmo-os-main: Disabled\n"))

    def test_refused_switches(self):
        m = self.machine
        self.register_holding_everything()
        cases = [
            ("not offered", ["-e", "nowhere"], "Error to enable repository nowhere: The subscription offers no "
                                               "repository named nowhere"),
            ("not local", ["-d", "kelmo-os-updates"], "Error to disable repository kelmo-os-updates: The "
                                                      "repository kelmo-os-updates is not in the local configuration"),
            ("a path", ["-e", "../../etc/x"], "Error to enable repository ../../etc/x: There is no repository "
                                              "named \"../../etc/x\""),
        ]
        self.check_cases(cases, lambda c: self.assertRun(m.run("repos", *c[1]), status=1, stdout="",
                                                         stderr=c[2] + "\n"))
        self.assertFalse((m.root / "apt").exists())

    def test_credentials_follow_the_grants_and_only_our_files_change(self):
        path, url = self.write_catalogue("grants.json", [pool("4001")], repositories=[
            {"name": "a", "url": "https://r.example/a/", "suite": "s", "components": ["main"], "credentials": True},
            {"name": "b", "url": "http://r.example:8080/b", "suite": "s", "components": ["main"],
             "credentials": True},
            {"name": "c", "url": "https://r.example/c", "suite": "s", "components": ["main"]}])
        m = self.machine
        m.run("register", "-u", "demo", "-p", "demo-password", "-s", url)
        self.assertEqual(m.run("attach", "-p", "4001").returncode, 0)  # the system grants them all
        (m.root / "repository-credentials").write_text("ID SECRET\n")
        apt = m.root / "apt" / "etc" / "apt"
        credentials = apt / "auth.conf.d" / "kelmo-subscription.conf"
        for name in ("a", "b", "c"):
            self.assertRun(m.run("repos", "-e", name), status=0, stdout=f"Repository {name} was enabled\n")
        self.assertEqual(credentials.read_text(), (
            "# Credentials of the subscription's repositories, written by kelmo-subscription.\n"
            "machine http://r.example:8080/b login ID password SECRET\n"
            "machine r.example/a login ID password SECRET\n"))
        self.assertEqual(stat.S_IMODE(credentials.stat().st_mode), 0o600)
        theirs = {apt / "sources.list.d" / "debian.sources": "Types: deb\nURIs: http://deb.example\nSuites: x\n",
                  apt / "auth.conf.d" / "other.conf": "machine deb.example login x password y\n"}
        for file, text in theirs.items():
            file.write_text(text)
        mine = apt / "sources.list.d" / "kelmo-a.sources"
        mine.write_text("# kept by hand\n" + mine.read_text())
        # The server stops granting "a": the next switch disables it and drops its line.
        catalogue = json.loads(path.read_text())
        catalogue["repositories"] = catalogue["repositories"][1:]
        path.write_text(json.dumps(catalogue))
        self.assertRun(m.run("repos", "-d", "c"), status=0)
        self.assertTrue(mine.read_text().startswith("# kept by hand\n"))
        self.assertIn("Enabled: no\n", mine.read_text())
        self.assertEqual(credentials.read_text(), (
            "# Credentials of the subscription's repositories, written by kelmo-subscription.\n"
            "machine http://r.example:8080/b login ID password SECRET\n"))
        self.assertRun(m.run("repos", "-e", "a"), status=1,
                       stderr="Error to enable repository a: The subscription offers no repository named a\n")
        self.assertRun(m.run("repos", "-d", "b"), status=0)
        self.assertFalse(credentials.exists())
        self.assertRun(m.run("repos", "-l"), status=0,
                       stdout="Local repositories:\na: Disabled\nb: Disabled\nc: Disabled\n")
        self.assertEqual({file: file.read_text() for file in theirs}, theirs)

    def test_clear_and_unregister_remove_the_credentials(self):
        m = self.machine
        self.register_holding_everything()
        (m.root / "repository-credentials").write_text("ID SECRET\n")
        credentials = m.root / "apt" / "etc" / "apt" / "auth.conf.d" / "kelmo-subscription.conf"
        for command in (["clear"], ["unregister"]):
            self.assertRun(m.run("repos", "-e", "kelmo-os-main"), status=0)
            self.assertIn(" login ID password SECRET\n", credentials.read_text())
            self.assertEqual(m.run(*command).returncode, 0, command)
            self.assertFalse(credentials.exists(), command)
            if command == ["clear"]:  # it gave the activations back, and with them the grants
                self.assertEqual(m.run("attach", "-p", "4001").returncode, 0)
        self.assertFalse((m.root / "repository-credentials").exists())
        self.assertIn("Enabled: no\n", (credentials.parent.parent / "sources.list.d" /
                                         "kelmo-kelmo-os-main.sources").read_text())

    def test_certificate_update(self):
        m = self.machine
        self.register_holding_everything()
        certificate = m.root / "repository-access.cert"
        first = certificate.read_text()
        m.run("repos", "-e", "kelmo-os-main")
        self.assertRun(m.run("repos", "-u"), status=0,
                       stdout="Repository status: Ok\n" + RULE + "kelmo-os-main: Enabled\n")
        self.assertNotEqual(certificate.read_text(), first)
        self.assertIn("Client-UUID: " + m.state()["registration"]["uuid"], certificate.read_text())
        self.assertEqual(stat.S_IMODE(certificate.stat().st_mode), 0o600)


def environment(root: Path) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELMO_") and k != "LD_LIBRARY_PATH"}
    env.update(LC_ALL="C", TZ="UTC", KELMO_SUBSCRIPTION_ROOT=str(root))
    return env


def start(root: Path, *args) -> subprocess.Popen:
    return subprocess.Popen(["kelmo-subscription", *args], executable=e2e.BINARY, env=environment(root),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)


class NothingLostNobodyLetIn(LocalServiceTestCase):
    def test_twenty_concurrent_changes_all_stay(self):
        pools = [pool(str(9000 + i)) for i in range(14)]
        # The repositories come with the system's product, held before the
        # rush so that enabling them never races the attaches.
        system = pool("8999")
        path, url = self.write_catalogue("busy.json", pools + [system], repositories=[
            {"name": f"repo{i}", "url": "https://r.example/x", "suite": "s", "components": ["main"]}
            for i in range(3)])
        self.machine.run("register", "-u", "demo", "-p", "demo-password", "-s", url)
        self.assertEqual(self.machine.run("attach", "-p", system["id"]).returncode, 0)
        commands = [["attach", "-p", p["id"]] for p in pools]
        commands += [["repos", "-e", f"repo{i}"] for i in range(3)]
        commands += [["config", "-s", "server.organization=Demo"], ["config", "-s", "import.max_entries=77"],
                     ["config", "-s", "logging.file=false"]]
        self.assertEqual(len(commands), 20)
        # A second state root shares the server: only the catalogue's own
        # lock keeps the two roots from losing each other's counts.
        other = self.new_machine("other")
        other.run("register", "-u", "demo", "-p", "demo-password", "-s", url)
        shared = [["attach", "-p", p["id"]] for p in pools[:7]]
        processes = [start(self.machine.root, *c) for c in commands]
        processes += [start(other.root, *c) for c in shared]
        for command, process in zip(commands + shared, processes):
            out, err = process.communicate(timeout=60)
            self.assertEqual(process.returncode, 0, f"{command}: {out!r} {err!r}")
        self.assertEqual(sorted(a["pool_id"] for a in self.machine.state()["activations"]),
                         sorted(p["id"] for p in pools + [system]))
        self.assertEqual([self.machine.consumed(p["id"], "1001", path) for p in pools], [2] * 7 + [1] * 7)
        sources = self.machine.root / "apt" / "etc" / "apt" / "sources.list.d"
        self.assertEqual(sorted(p.name for p in sources.iterdir()),
                         ["kelmo-repo0.sources", "kelmo-repo1.sources", "kelmo-repo2.sources"])
        settings = self.machine.run("config", "-g", "server.organization", "import.max_entries", "logging.file")
        self.assertEqual(settings.stdout, 'server.organization="Demo"\nimport.max_entries="77"\n'
                                          'logging.file="false"\n')

    def test_runs_killed_mid_change_leave_old_or_new_state(self):
        pools = [pool(str(7000 + i), quantity=1000) for i in range(4)]
        path, url = self.write_catalogue("killed.json", pools)
        m = self.machine
        m.run("register", "-u", "demo", "-p", "demo-password", "-s", url)
        # The writes come at the end of a run: kills are spread over the time
        # of the runs that are killed, an attach and a removal, measured here,
        # so that most land before a run ends and many in the middle of its
        # writes.
        started = time.monotonic()
        for _ in range(2):
            m.run("attach", "-p", "7000")
            m.run("remove", "-p", "7000")
        duration = (time.monotonic() - started) / 4
        rng = random.Random(1234)
        kills = mid_change = 0
        # How many kills land mid-change depends on the machine's speed (a
        # sanitizer build is several times slower, and a loaded machine
        # varies): go on past the first 80 runs until enough have landed,
        # within a bounded time.
        deadline = time.monotonic() + 150
        i = 0
        while i < 80 or ((mid_change <= 3 or kills <= 10) and time.monotonic() < deadline):
            i += 1
            pool_id = str(7000 + i % 4)
            attached = any(a["pool_id"] == pool_id for a in m.state()["activations"])
            process = start(m.root, *(["remove", "-p", pool_id] if attached else ["attach", "-p", pool_id]))
            time.sleep(rng.uniform(0.3, 1.3) * duration)
            process.send_signal(signal.SIGKILL)
            process.communicate(timeout=30)
            killed = process.returncode == -signal.SIGKILL
            kills += killed
            if not killed:  # the run ended first (measured while the machine was busier): aim earlier
                duration *= 0.9
            mid_change += (m.root / "journal").exists()
            # The next run finishes or forgets the change; then the machine's
            # activations and the server's counts agree exactly.
            result = m.run("status", "-l", "-a", "-j")
            self.assertIn(result.returncode, (0, 1), result.stdout + result.stderr)
            held = {a["pool_id"] for a in m.state()["activations"]}
            for p in pools:
                self.assertEqual(m.consumed(p["id"], "1001", path), 1 if p["id"] in held else 0, f"iteration {i}")
            self.assertFalse((m.root / "journal").exists())
            self.assertEqual([p.name for p in m.root.iterdir() if p.name.startswith(".") and p.name != ".lock"], [])
        self.assertGreater(kills, 10, f"{kills} of {i} runs killed")
        # Where a kill lands is timing; under the sanitizers the run's start
        # dwarfs its writes, so only the normal build insists on mid-change
        # kills (the checks above hold in both).
        if "ASAN_OPTIONS" not in os.environ:
            self.assertGreater(mid_change, 3, "too few kills landed while a change was being written")

    def test_a_corrupt_state_file_is_named_and_never_overwritten(self):
        m = self.machine
        m.register()
        state_file = m.root / "state.json"
        state_file.write_text('{"registration": null, "installed_products": [}\n')
        problem = (f"The state file {state_file} cannot be read: line 1, column 47: syntax error while parsing "
                   "value - unexpected '}'; expected '[', '{', or a literal")
        cases = [
            ("status -c", ["status", "-c"], 2, f"Message: {problem}\nRegistration status: Unknown\n", ""),
            ("status -o", ["status", "-o"], 5, f"Message: {problem}\nProduct ID: \nProduct name: Unknown\n"
                                               "Activation Status: Unknown\n", ""),
            ("attach", ["attach", "-p", "4001"], 1, f"Message: {problem}\nAttach status: Unknown\n", ""),
            ("register", ["register", "-u", "demo", "-p", "demo-password", "-f"], 1,
             f"Message: {problem}\nRegistration status: Unknown\n", ""),
            ("pools", ["status", "-l"], 2, "", f"kelmo-subscription: {problem}\n"),
            ("remove", ["remove", "-s", "1"], 1, "", f"kelmo-subscription: Failed to remove activation: {problem}\n"),
            ("clear", ["clear"], 1, f"Message: {problem}\n", ""),
            ("config", ["config", "-l"], 1, "", f"{problem}\n"),
            ("repos", ["repos", "-l"], 1, "", f"{problem}\n"),
            ("import", ["import", "-f", "x"], 1, "", f"kelmo-subscription: Import error: {problem}\n"),
        ]

        def check(case):
            self.assertRun(m.run(*case[1]), status=case[2], stdout=case[3], stderr=case[4])

        self.check_cases(cases, check)
        export = m.run("-v", "export", "-f", str(self.dir / "x"))
        self.assertEqual(export.returncode, 1)
        self.assertIn(f"kelmo-subscription-service: {problem}\n", export.stderr)
        self.assertEqual(state_file.read_text(), '{"registration": null, "installed_products": [}\n')

    def test_a_corrupt_catalogue_is_named_and_never_overwritten(self):
        m = self.machine
        m.register()
        catalogue = m.root / "catalogue.json"
        catalogue.write_text('{"server": {"name": 3}}')
        problem = f"The catalogue {catalogue} cannot be read: server.name: expected a string"
        self.assertRun(m.run("attach", "-p", "4001"), status=1, stdout=f"Message: {problem}\nAttach status: Unknown\n")
        self.assertRun(m.run("health"), status=1, stdout=f"Message: {problem}\n")
        self.assertEqual(m.run("status", "-o").returncode, 5)
        self.assertEqual(catalogue.read_text(), '{"server": {"name": 3}}')

    def test_verbose_log_goes_to_standard_error_without_the_password(self):
        m = self.machine
        result = m.run("-v", "register", "-u", "demo", "-p", "demo-password")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith("Registration status: Registered\n"))
        lines = result.stderr.splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertTrue(line.startswith("kelmo-subscription-service: "), line)
        self.assertNotIn("demo-password", result.stderr)
        wrong = m.run("-v", "register", "-u", "demo", "-p", "s3cret-guess", "-f")
        self.assertNotIn("s3cret-guess", wrong.stderr + wrong.stdout)
        self.assertNotIn("s3cret-guess", (m.root / "service.log").read_text())
        quiet = m.run("attach", "-p", "4001")
        self.assertEqual(quiet.stderr, "")


if __name__ == "__main__":
    unittest.main()
