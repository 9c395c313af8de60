"""Moving activations between machines through a real kelmo-license-server on
127.0.0.1 (SQLite, and PostgreSQL in a throwaway cluster): the tool exports
on one state root and imports on another, and the server's counts follow
what the machines hold."""

import json
import tempfile
import unittest
from collections import Counter
from pathlib import Path

import e2e


try:  # the license server's harness comes with the server
    import license_server
    from license_server import LicenseServer
except ImportError:
    license_server = None


class Machine:
    """One state root registered at the server."""

    def __init__(self, root: Path, url: str, user="demo", password="demo-password"):
        self.root = root
        self.env = {"KELMO_SUBSCRIPTION_ROOT": str(root)}
        result = self.run("register", "-s", url, "-u", user, "-p", password)
        assert result.returncode == 0, result.stdout + result.stderr

    def run(self, *args):
        return e2e.run(list(args), library="local", env=self.env)

    def token(self):
        return (self.root / "server-token").read_text().strip()

    def serials(self):
        state = json.loads((self.root / "state.json").read_text())
        return sorted(a["serial"] for a in state["activations"])


def catalogue():
    """The fleet catalogue with nothing consumed outside this server, so that
    every count is what the machines hold."""
    document = license_server.fleet_catalogue()
    for pool in document["pools"]:
        for product in pool["products"]:
            product["consumed"] = 0
            product["quantity"] = max(product["quantity"], 10)  # room for a table of cases
    return document


class TransferCases:
    """The cases, run on each database."""

    def database(self):
        return None

    def key_file(self):
        return None

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="kelmo-transfer-")
        self.addCleanup(folder.cleanup)
        self.dir = Path(folder.name)
        path = license_server.write_catalogue(self.dir, catalogue())
        self.server = LicenseServer(database=self.database(), catalogue=path, key_file=self.key_file())
        self.server.start()
        self.addCleanup(self.server.kill)
        self.machines = []  # every machine registered at this server

    def machine(self, name, **login):
        made = Machine(self.dir / name, self.server.url, **login)
        self.machines.append(made)
        return made

    def held_at_server(self, machine):
        answer = self.server.request("GET", "/api/v1/activations", token=machine.token())
        self.assertEqual(answer.status, 200, answer)
        return sorted(a["serial"] for a in answer.json["activations"])

    def assert_counts_match(self, *machines):
        """The server's consumed counts are what the machines hold, and each
        machine holds at the server what its own state says."""
        held = Counter()
        for machine in machines:
            self.assertEqual(machine.serials(), self.held_at_server(machine), machine.root.name)
            state = json.loads((machine.root / "state.json").read_text())
            held.update((a["pool_id"], a["product_id"]) for a in state["activations"])
        consumed = license_server.consumed_counts(self.server, machines[0].token())
        self.assertEqual({key: count for key, count in consumed.items() if count}, dict(held))

    def export(self, machine, name="moved"):
        result = machine.run("export", "-f", str(self.dir / name))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return str(self.dir / f"{name}.tar.gz")

    def test_an_import_moves_the_activations_to_the_importing_machine(self):
        a, b = self.machine("a"), self.machine("b")
        self.assertEqual(a.run("attach", "-p", "4002").returncode, 0)  # two products, two activations
        self.assertEqual(b.run("attach", "-p", "4001").returncode, 0)
        moved = a.serials()
        self.assert_counts_match(a, b)
        archive = self.export(a)

        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The server moved all three; the exporter holds none of them there.
        self.assertTrue(set(moved) <= set(self.held_at_server(b)))
        self.assertEqual(self.held_at_server(a), [])
        self.assertEqual(b.serials(), self.held_at_server(b))
        consumed = license_server.consumed_counts(self.server, b.token())
        self.assertEqual((consumed[("4001", "1001")], consumed[("4002", "2001")], consumed[("4002", "2002")]),
                         (1, 1, 1))
        # The certificates now name the importing machine.
        uuid = json.loads((b.root / "state.json").read_text())["registration"]["uuid"]
        for activation in json.loads((b.root / "state.json").read_text())["activations"]:
            self.assertIn(f"\nmachine: {uuid}\n", activation["certificate"])
        # Importing the same archive again changes nothing.
        self.assertEqual(b.run("import", "-f", archive).returncode, 0)
        self.assertEqual(b.serials(), self.held_at_server(b))
        # What the importer holds it gives back: the counts follow.
        result = b.run("remove", "-p", "4002")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        consumed = license_server.consumed_counts(self.server, b.token())
        self.assertEqual((consumed[("4002", "2001")], consumed[("4002", "2002")]), (0, 0))

    def test_an_archive_made_before_its_activations_moved_on_is_refused(self):
        a, b, c = self.machine("a"), self.machine("b"), self.machine("c")
        self.assertEqual(a.run("attach", "-p", "4002").returncode, 0)
        stale = self.export(a, "stale")
        self.assertEqual(b.run("import", "-f", stale).returncode, 0)
        moved = b.serials()
        a.run("status")  # the exporter drops them at its next contact
        # The exporter's old archive no longer moves them away from b.
        result = c.run("import", "-f", stale)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("has moved to another machine since its certificate was issued", result.stdout + result.stderr)
        self.assertEqual((c.serials(), b.serials()), ([], moved))
        self.assert_counts_match(a, b, c)
        # The holder's own archive does.
        current = self.export(b, "current")
        result = c.run("import", "-f", current)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual((c.serials(), self.held_at_server(b)), (moved, []))
        b.run("status")
        self.assert_counts_match(a, b, c)

    def test_an_activation_taken_back_is_refused_and_nothing_is_imported(self):
        a, b = self.machine("a"), self.machine("b")
        self.assertEqual(a.run("attach", "-p", "4002").returncode, 0)
        self.assertEqual(a.run("attach", "-p", "4001").returncode, 0)
        archive = self.export(a)
        taken_back = min(a.serials())
        # The exporter registers anew: the server takes its activations back.
        result = a.run("register", "-s", self.server.url, "-u", "demo", "-p", "demo-password", "-f")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_counts_match(a, b)

        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"The activation with the serial number {taken_back} is not known to the license server "
                      "Fleet test server", result.stdout + result.stderr)
        self.assertEqual(b.serials(), [])
        self.assert_counts_match(a, b)
        # In the administrator's language, the serial read back out of the server's sentence.
        from test_translation import GERMAN_LOCALE, _german_locale_environment
        b.env.update(_german_locale_environment(), LC_ALL=GERMAN_LOCALE)
        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"Die Aktivierung mit der Seriennummer {taken_back} ist dem Lizenzserver Fleet test server "
                      "nicht bekannt", result.stdout + result.stderr)
        self.assertEqual(b.serials(), [])

    def test_one_activation_still_held_does_not_move_when_another_is_gone(self):
        a, b = self.machine("a"), self.machine("b")
        self.assertEqual(a.run("attach", "-p", "4001").returncode, 0)
        self.assertEqual(a.run("attach", "-p", "4002").returncode, 0)
        archive = self.export(a)
        # The archive lists its activations by serial: the last one is gone,
        # so that the others would have moved before the refusal.
        gone = max(a.serials())
        result = a.run("remove", "-s", gone)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        kept = a.serials()

        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"serial number {gone} is not known", result.stdout + result.stderr)
        # All or nothing: what the exporter still holds stays with it.
        self.assertEqual(self.held_at_server(a), kept)
        self.assertEqual(b.serials(), [])
        self.assert_counts_match(a, b)

    def test_a_pool_the_importer_holds_already_is_refused(self):
        a, b = self.machine("a"), self.machine("b")
        self.assertEqual(a.run("attach", "-p", "4001").returncode, 0)
        self.assertEqual(a.run("attach", "-p", "4002").returncode, 0)
        self.assertEqual(b.run("attach", "-p", "4001").returncode, 0)
        archive = self.export(a)
        own = b.serials()
        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"Pool 4001 is already attached to this machine (serial number {own[0]})",
                      result.stdout + result.stderr)
        self.assertEqual(b.serials(), own)
        self.assert_counts_match(a, b)

    def test_another_organizations_activation_is_refused(self):
        other = self.machine("other", user="other", password="other-password")
        self.assertEqual(other.run("attach", "-p", "5001").returncode, 0)
        archive = self.export(other)
        serial = other.serials()[0]
        b = self.machine("b")
        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"The activation with the serial number {serial} belongs to another organization",
                      result.stdout + result.stderr)
        self.assertEqual(b.serials(), [])
        self.assertEqual(self.held_at_server(other), [serial])

    def moved_away(self, name):
        """A holds pools 4001 (the operating system) and 4002; B imports the
        archive of 4001's activation, which the server moves to B while A's
        own state still shows it."""
        a, b = self.machine(f"{name}-a"), self.machine(f"{name}-b")
        for pool in ("4001", "4002"):
            self.assertEqual(a.run("attach", "-p", pool).returncode, 0)
        state = json.loads((a.root / "state.json").read_text())
        moved = next(x["serial"] for x in state["activations"] if x["pool_id"] == "4001")
        kept = sorted(x["serial"] for x in state["activations"] if x["pool_id"] == "4002")
        # A repository that the operating system's pool grants.
        self.assertEqual(a.run("repos", "-e", "kelmo-database").returncode, 0)
        result = a.run("export", "-f", str(self.dir / name), "-i", "1001")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = b.run("import", "-f", str(self.dir / f"{name}.tar.gz"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(a.serials(), sorted(kept + [moved]))  # not asked yet
        return a, b, moved, kept

    def test_the_exporting_machine_drops_a_moved_activation_at_its_next_contact(self):
        # (name, A's next command, its exit status, the OS product's code
        # after it: 0 activated, 1 not activated)
        cases = [
            ("status", ["-j", "status"], 1, 1),
            ("status of the OS product", ["-j", "status", "-o"], 1, 1),
            ("status of the installed products", ["-j", "status", "-l"], 1, 1),
            ("status of the product", ["-j", "status", "-i", "1001"], 1, 1),
            ("attach of the moved pool", ["-j", "attach", "-p", "4001"], 0, 0),
        ]

        def check(case):
            name, command, exit_status, os_code = case
            a, b, moved, kept = self.moved_away(name.replace(" ", "-"))
            result = a.run(*command)
            self.assertEqual(result.returncode, exit_status, result.stdout + result.stderr)
            self.assertNotIn(moved, result.stdout)
            self.assertNotIn(moved, a.serials())
            self.assertTrue(set(kept) <= set(a.serials()))
            self.assert_counts_match(*self.machines)
            log = (a.root / "service.log").read_text()
            self.assertIn(f"dropped the activation {moved} of product 1001 from pool 4001", log)
            sources = a.root / "apt" / "etc" / "apt" / "sources.list.d" / "kelmo-kelmo-database.sources"
            self.assertIn("Enabled: no\n", sources.read_text())
            status = a.run("-j", "status", "-o")
            self.assertEqual((status.returncode, json.loads(status.stdout)["errorCode"]), (os_code, os_code),
                             status.stdout)
            self.assertEqual(b.serials(), self.held_at_server(b))
            self.assertIn(moved, b.serials())

        self.check_cases(cases, check)

    def test_a_server_that_does_not_list_the_machine_changes_nothing(self):
        # (name, how the listing fails): only a listing the server answered is trusted.
        def refuse(a):
            (a.root / "server-token").write_text("0" * 64 + "\n")

        def unreachable(a):
            self.server.kill()

        def check(case):
            name, fail = case
            a, _, moved, kept = self.moved_away(name)
            fail(a)
            a.run("-j", "status")
            self.assertEqual(a.serials(), sorted(kept + [moved]))
            sources = a.root / "apt" / "etc" / "apt" / "sources.list.d" / "kelmo-kelmo-database.sources"
            self.assertIn("Enabled: yes\n", sources.read_text())
            self.assertNotIn("dropped the activation", (a.root / "service.log").read_text())

        # The unreachable case stops the server, so it goes last.
        self.check_cases([("refused", refuse), ("unreachable", unreachable)], check)

    def test_the_route_refuses_malformed_requests(self):
        a, b = self.machine("a"), self.machine("b")
        self.assertEqual(b.run("attach", "-p", "4001").returncode, 0)
        held = json.loads((b.root / "state.json").read_text())["activations"][0]
        signed = {"certificate": held["certificate"], "signature": held["signature"]}
        serial = held["serial"]
        other = serial[:-1] + ("1" if serial[-1] != "1" else "2")
        changed = dict(signed, certificate=held["certificate"].replace(serial, other, 1))
        self.assertNotEqual(changed["certificate"], held["certificate"])
        cases = [
            ("no token", None, {"certificates": [signed]}, 401),
            ("nothing named", a.token(), {}, 400),
            # A serial alone proves nothing: a machine must show the certificate.
            ("bare serials", a.token(), {"serials": [serial]}, 400),
            ("empty list", a.token(), {"certificates": []}, 400),
            ("not a list", a.token(), {"certificates": signed}, 400),
            ("no signature", a.token(), {"certificates": [{"certificate": held["certificate"]}]}, 400),
            ("a certificate changed after signing", a.token(), {"certificates": [changed]}, 403),
            ("a signature of another text", a.token(),
             {"certificates": [dict(signed, signature=held["signature"][::-1])]}, 403),
            ("not a certificate", a.token(), {"certificates": [{"certificate": "x", "signature": "eA=="}]}, 403),
        ]

        def check(case):
            _, token, body, status = case
            answer = self.server.request("POST", "/api/v1/activations/transfer", body=body, token=token)
            self.assertEqual(answer.status, status, answer)

        self.check_cases(cases, check)
        # Refused requests moved nothing; the signed certificate moves it.
        self.assertEqual(self.held_at_server(b), [serial])
        answer = self.server.request("POST", "/api/v1/activations/transfer", body={"certificates": [signed]},
                                     token=a.token())
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual([x["serial"] for x in answer.json["activations"]], [serial])
        self.assertEqual(self.held_at_server(b), [])


@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
class SqliteTransferTest(TransferCases, e2e.E2ETestCase):
    pass


@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
class PostgresTransferTest(TransferCases, e2e.E2ETestCase):
    def database(self):
        from postgres_cluster import cluster
        return cluster().new_database()

    def key_file(self):
        return license_server.temporary_folder() / "server.key"


if __name__ == "__main__":
    unittest.main()
