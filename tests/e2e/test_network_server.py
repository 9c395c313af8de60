"""The tool on the local service against a real kelmo-license-server on
127.0.0.1 (SQLite in a temporary folder, started and stopped by each test):
a whole day of a machine, TLS with a certificate the test makes, and a fleet
of machines attaching one pool at once."""

import json
import stat
import tempfile
import threading
from pathlib import Path

import unittest

import e2e

from e2e import E2ETestCase, Step, run_pty

try:  # the license server's harness comes with the server
    import license_server
    from license_server import LicenseServer
except ImportError:
    license_server = None

PRIVATE_FILES = ["server-token", "repository-credentials", "server-key.pub"]


class Machine:
    """One state root against one server."""

    def __init__(self, root: Path):
        self.root = root
        self.env = {"KELMO_SUBSCRIPTION_ROOT": str(root)}

    def run(self, *args):
        return e2e.run(list(args), library="local", env=self.env)

    def json(self, *args):
        result = self.run("-j", *args)
        return result, [json.loads(line) for line in result.stdout.splitlines() if line]

    def state(self):
        return json.loads((self.root / "state.json").read_text())

    def serials(self, pool_id=None):
        return sorted(a["serial"] for a in self.state()["activations"] if pool_id in (None, a["pool_id"]))


def catalogue(free_in_4001: int):
    """The fleet catalogue with pool 4001 holding exactly this many free
    activations and none consumed elsewhere."""
    document = license_server.fleet_catalogue()
    product = document["pools"][0]["products"][0]
    product["quantity"], product["consumed"] = free_in_4001, 0
    return document


@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
class NetworkServerTestCase(E2ETestCase):
    tls = False
    free = 7

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="kelmo-network-")
        self.addCleanup(self._dir.cleanup)
        self.dir = Path(self._dir.name)
        path = license_server.write_catalogue(self.dir, catalogue(self.free))
        self.server = LicenseServer(catalogue=path, tls=self.tls)
        self.server.start()
        self.addCleanup(self.server.stop)
        self.url = self.server.url

    def machine(self, name="machine"):
        return Machine(self.dir / name)

    def consumed(self, machine, pool_id, product_id):
        token = (machine.root / "server-token").read_text().strip()
        return license_server.consumed_counts(self.server, token)[(pool_id, product_id)]


class DayOfAMachine(NetworkServerTestCase):
    def test_a_whole_day(self):
        m = self.machine()
        # Registration through the password prompt.
        result = run_pty(["register", "-s", self.url, "-u", "demo"], library="local", env=m.env,
                         steps=[Step(b"Password: ", b"demo-password\n", wait_echo_off=True)])
        self.assertEqual(result.returncode, 0, result.output)
        self.assertIn(b"Registration status: Registered\r\n", result.output)
        uuid = m.state()["registration"]["uuid"]
        self.assertEqual(m.state()["registration"]["server_url"], self.url)
        for name in PRIVATE_FILES:
            self.assertEqual(stat.S_IMODE((m.root / name).stat().st_mode), 0o600, name)
        token = (m.root / "server-token").read_text().strip()
        self.assertEqual(len(token), 64)
        self.assertEqual((m.root / "repository-credentials").read_text().split(" ")[0], uuid)
        self.assertEqual(self.server.request("GET", "/api/v1/machines/self", token=token).json["uuid"], uuid)

        self.assertRun(m.run("status", "-c"), status=0,
                       stdout=f"Registration status: Registered\nClient ID: {uuid}\n")
        self.assertEqual(m.run("status").returncode, 1)  # the OS is not activated yet
        result, pools = m.json("status", "-l", "-a")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual([p["poolId"] for p in pools[0]], ["4001", "4002", "4004"])  # not Other's 5001

        self.assertRun(m.run("attach", "-p", "4001"), status=0, stdout="Attach status: Attached\n"
                                                                        "Activated Products: 1001\n")
        self.assertEqual(self.consumed(m, "4001", "1001"), 1)
        self.assertEqual(m.run("status", "-o").returncode, 0)
        refusals = [
            ("already attached", "4001", f"Pool 4001 is already attached to this machine (serial number "
                                         f"{m.serials('4001')[0]})"),
            ("ended", "4004", "The license of product 3001 in pool 4004 expired on "),
            ("another organization's", "5001", "Pool 5001 is not known to the license server "),
            ("unknown", "9999", "Pool 9999 is not known to the license server "),
        ]

        def refused(case):
            result = m.run("attach", "-p", case[1])
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn(case[2], result.stdout + result.stderr)

        self.check_cases(refusals, refused)
        self.assertEqual(m.run("attach", "-p", "4002").returncode, 0)
        self.assertEqual(self.consumed(m, "4002", "2001"), 2)

        # Remove by serial, by pool, clear: the server's counts follow.
        serial = m.serials("4001")[0]
        self.assertRun(m.run("remove", "-s", serial), status=0,
                       stdout=f"Removed the activation: serial number {serial} of product 1001 (Kelmo OS) "
                              "from pool 4001\n")
        self.assertEqual(self.consumed(m, "4001", "1001"), 0)
        result = m.run("remove", "-p", "4002")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.consumed(m, "4002", "2001"), 1)
        m.run("attach", "-p", "4001")
        m.run("attach", "-p", "4002")
        _, (cleared,) = m.json("clear")
        self.assertEqual(cleared["parameters"]["removed"], "3")
        self.assertEqual((self.consumed(m, "4001", "1001"), self.consumed(m, "4002", "2001")), (0, 1))

        # Settings and repositories (pool 4001's system product grants them).
        m.run("attach", "-p", "4001")
        self.assertRun(m.run("config", "-s", "server.timeout=5"), status=0)
        self.assertRun(m.run("config", "-g", "server.timeout"), status=0, stdout='server.timeout="5"\n')
        self.assertRun(m.run("repos", "-l", "-a"), status=0, stdout=(
            "Available repositories:\nkelmo-database: Not added\nkelmo-os-main: Not added\n"))
        self.assertRun(m.run("repos", "-e", "kelmo-os-main"), status=0,
                       stdout="Repository kelmo-os-main was enabled\n")
        self.assertIn("URIs: https://repo.kelmo.example/os\n",
                      (m.root / "apt/etc/apt/sources.list.d/kelmo-kelmo-os-main.sources").read_text())
        self.assertRun(m.run("repos", "-d", "kelmo-os-main"), status=0,
                       stdout="Repository kelmo-os-main was disabled\n")
        self.assertEqual(m.run("repos", "-u").returncode, 0)
        certificate = (m.root / "repository-access.cert").read_text()
        self.assertTrue(certificate.startswith(f"kelmo-repository-access 1\nmachine: {uuid}\n"), certificate)
        self.assertEqual(stat.S_IMODE((m.root / "repository-access.cert").stat().st_mode), 0o600)

        # Export and import into a second machine of the same server.
        self.assertRun(m.run("export", "-f", str(self.dir / "moved")), status=0, stdout="Successful export\n")
        second = self.machine("second")
        self.assertEqual(second.run("register", "-s", self.url, "-u", "demo", "-p", "demo-password").returncode, 0)
        self.assertEqual(second.run("import", "-f", str(self.dir / "moved.tar.gz")).returncode, 0)
        self.assertEqual(second.serials(), m.serials())
        self.assertEqual(second.run("status", "-o").returncode, 0)

        result = m.run("health")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[:4], ["Server health status", "Version: 2.0.0",
                                                          "API Version: 1", "Server name: Fleet test server"])
        # The token never reaches the log.
        log = m.root / "service.log"
        self.assertNotIn(token, log.read_text() if log.exists() else "")

        result = m.run("unregister")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for name in PRIVATE_FILES + ["repository-access.cert"]:
            self.assertFalse((m.root / name).exists(), name)
        self.assertIsNone(m.state()["registration"])
        self.assertEqual(self.server.request("GET", "/api/v1/machines/self", token=token).status, 401)
        # The activation moved to the second machine on import: it stays counted.
        self.assertEqual(self.consumed(second, "4001", "1001"), 1)

    def test_forced_registration_replaces_the_machine_at_the_server(self):
        m = self.machine()
        register = ["register", "-s", self.url, "-u", "demo", "-p", "demo-password"]
        self.assertEqual(m.run(*register).returncode, 0)
        m.run("attach", "-p", "4002")
        old_uuid, old_token = m.state()["registration"]["uuid"], (m.root / "server-token").read_text().strip()
        self.assertEqual(self.consumed(m, "4002", "2001"), 2)
        refused = m.run(*register)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("This machine is already registered to", refused.stdout)
        self.assertEqual(m.run(*register, "-f").returncode, 0)
        self.assertNotEqual(m.state()["registration"]["uuid"], old_uuid)
        self.assertEqual(m.state()["activations"], [])
        self.assertEqual(self.consumed(m, "4002", "2001"), 1)  # given back by the server
        self.assertEqual(self.server.request("GET", "/api/v1/machines/self", token=old_token).status, 401)
        uuid = m.state()["registration"]["uuid"]
        wrong = m.run("register", "-s", self.url, "-u", "demo", "-p", "nope", "-f")
        self.assertRun(wrong, status=1, stdout="Message: Wrong user name or password\nRegistration status: Unknown\n")
        self.assertEqual(m.state()["registration"]["uuid"], uuid)  # a refusal changes nothing

    def test_offline_status_answers_from_the_machine(self):
        m = self.machine()
        self.assertEqual(m.run("register", "-s", self.url, "-u", "demo", "-p", "demo-password").returncode, 0)
        m.run("attach", "-p", "4001")
        online = {form: m.run("status", *form) for form in [(), ("-c",), ("-o",), ("-i", "1001")]}
        online_list = m.run("status", "-l")
        self.server.stop()
        for form, before in online.items():
            with self.subTest(form=form):
                now = m.run("status", *form)
                self.assertRun(now, status=before.returncode, stdout=before.stdout)
        # The installed products without the server's counts.
        listed = m.run("status", "-l")
        self.assertEqual(listed.returncode, online_list.returncode)
        self.assertIn("Product ID: 1001\nProduct name: Kelmo OS\nActivation Status: Activated\n", listed.stdout)
        refused = f"Cannot reach the license server {self.url}: Connection refused"
        for args in [("status", "-l", "-a"), ("attach", "-p", "4002"), ("health",), ("repos", "-l", "-a"),
                     ("repos", "-u")]:
            with self.subTest(args=args):
                result = m.run(*args)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(refused, result.stdout + result.stderr)


class GermanRefusals(NetworkServerTestCase):
    """The server words its refusals in English; the machine shows those it
    knows in the administrator's language, its arguments read back out of
    the sentence, and any other as the server sent it."""

    def test_known_refusals_are_translated(self):
        from test_translation import GERMAN_LOCALE, _german_locale_environment
        m = self.machine()
        m.env.update(_german_locale_environment(), LC_ALL=GERMAN_LOCALE)
        register = ["register", "-s", self.url, "-u", "demo"]
        cases = [
            ("a fixed sentence", [*register, "-p", "nope"],
             "Meldung: Falscher Benutzername oder falsches Passwort\n"),
            ("two arguments", [*register, "-p", "demo-password", "-o", "Other"],
             "Meldung: Der Benutzer demo ist kein Mitglied der Organisation Other\n"),
            ("an unknown sentence stays as sent", ["register", "-s", self.url, "-u", "x" * 300, "-p", "p"],
             "Meldung: The user name is longer than 255 bytes\n"),
            ("registered", [*register, "-p", "demo-password"], "Registrierungsstatus: Registriert\n"),
            ("an argument with blanks", ["attach", "-p", "5001"],
             "Meldung: Der Pool 5001 ist dem Lizenzserver Fleet test server nicht bekannt\n"),
            ("a date", ["attach", "-p", "4004"], "Meldung: Die Lizenz des Produkts 3001 im Pool 4004 ist am "),
        ]
        for name, args, first in cases:
            with self.subTest(name):
                result = m.run(*args)
                self.assertTrue(result.stdout.startswith(first), result.stdout)
                self.assertEqual(result.stderr, "")


class TransportSecurity(NetworkServerTestCase):
    tls = True

    def test_verified_with_ca_file_and_refused_otherwise(self):
        m = self.machine()
        refused = f"Message: Cannot reach the license server {self.url}: its certificate cannot be verified"
        # The system's CA store does not know the test's certificate.
        result = m.run("register", "-s", self.url, "-u", "demo", "-p", "demo-password")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.startswith(refused), result.stdout)
        other, _ = license_server.make_tls_certificate(self.dir, "other")
        self.assertEqual(m.run("config", "-s", f"server.ca_file={other}").returncode, 0)
        result = m.run("register", "-s", self.url, "-u", "demo", "-p", "demo-password")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.startswith(refused), result.stdout)
        self.assertFalse((m.root / "server-token").exists())

        self.assertEqual(m.run("config", "-s", f"server.ca_file={self.server.tls_files[0]}").returncode, 0)
        result = m.run("register", "-s", self.url, "-u", "demo", "-p", "demo-password")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(m.run("attach", "-p", "4001").returncode, 0)
        self.assertEqual(m.run("health").returncode, 0)


class Fleet(NetworkServerTestCase):
    free = 7

    def test_twenty_machines_attach_one_pool_at_once(self):
        machines = [self.machine(f"m{i}") for i in range(20)]
        for m in machines:
            self.assertEqual(m.run("register", "-s", self.url, "-u", "demo", "-p", "demo-password").returncode, 0)
        results = [None] * len(machines)

        def attach(index):
            results[index] = machines[index].run("attach", "-p", "4001")

        threads = [threading.Thread(target=attach, args=(i,)) for i in range(len(machines))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=e2e.TIMEOUT * 3)
        statuses = sorted(r.returncode for r in results)
        self.assertEqual(statuses, [0] * self.free + [1] * (len(machines) - self.free))
        for result in results:
            if result.returncode == 1:
                self.assertIn("No free activations left in pool 4001: product 1001 has 7 of 7 activations "
                              "consumed", result.stdout + result.stderr)
        held = sum(len(m.serials("4001")) for m in machines)
        self.assertEqual(held, self.free)
        self.assertEqual(self.consumed(machines[0], "4001", "1001"), held)
