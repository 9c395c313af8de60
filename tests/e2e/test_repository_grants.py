"""Repositories granted by what a machine holds, against a real license server
on SQLite and on PostgreSQL: the listing, the mirror's check and the access
certificate agree, for machines of two organizations, with activations
attached, given back or moved out of the machine's organization."""

import base64
import time
import unittest

from license_server import DAY, LicenseServer, run_server_command, temporary_folder, write_catalogue
from postgres_cluster import cluster

OS, DATABASE, TOOLS, OTHER = "kelmo-os-main", "kelmo-database", "kelmo-tools", "kelmo-other"
ALL = [DATABASE, OS, OTHER, TOOLS]  # as the server orders them, by name


def grants_catalogue(database_pool_organization=None) -> dict:
    """Pools 4002 and 4003 each hold one product; 2001 grants two
    repositories, 2002 one of them; the system's repository names no grant,
    so the operating-system product grants it; pool 5001 is "Other"'s."""
    now = int(time.time())

    def pool(pid, product, organization=None):
        entry = {"id": pid, "name": f"Pool {pid}",
                 "products": [{"id": product, "name": f"Product {product}", "quantity": 10, "consumed": 0,
                               "start": now - 30 * DAY, "end": now + 365 * DAY}]}
        if organization:
            entry["organization"] = organization
        return entry

    def repository(name, granted_by=None):
        entry = {"name": name, "url": f"https://repo.kelmo.example/{name}", "suite": "kelmo3",
                 "components": ["main"]}
        if granted_by:
            entry["granted_by"] = granted_by
        return entry

    return {
        "format": 1,
        "server": {"name": "Grants test server", "version": "1.0.0", "api_version": "1", "started": now},
        "users": [{"name": "demo", "password": "demo-password", "organization": "Demo"},
                  {"name": "other", "password": "other-password", "organization": "Other"}],
        "os_product": {"id": "1001", "name": "Kelmo OS"},
        "pools": [pool("4001", "1001"), pool("4002", "2001", database_pool_organization), pool("4003", "2002"),
                  pool("5001", "5101", "Other")],
        "repositories": [repository(OS), repository(DATABASE, ["2001"]), repository(TOOLS, ["2002", "2001"]),
                         repository(OTHER, ["5101"])],
    }


class GrantCases:
    """Mixed into a unittest.TestCase that defines new_database() -> URL or
    None (SQLite) and key_file() -> Path or None."""

    def new_database(self):
        return None

    def key_file(self):
        return None

    def setUp(self):
        catalogue = write_catalogue(temporary_folder(), grants_catalogue())
        self.server = LicenseServer(database=self.new_database(), catalogue=catalogue,
                                    key_file=self.key_file()).start()
        self.addCleanup(self.server.kill)

    def machine(self, user, pools):
        machine = self.server.register(user=user, password=f"{user}-password")
        for pool in pools:
            answer = self.server.request("POST", f"/api/v1/pools/{pool}/attach", token=machine["token"])
            self.assertEqual(answer.status, 201, answer)
        return machine

    def give_back(self, machine, selection):
        answer = self.server.request("POST", "/api/v1/activations/return", selection, token=machine["token"])
        self.assertEqual(answer.status, 200, answer)

    def mirror_status(self, machine, repository):
        credentials = base64.b64encode(f"{machine['uuid']}:{machine['repository_secret']}".encode()).decode()
        return self.server.request("GET", "/api/v1/repository-auth",
                                   headers={"X-Kelmo-Repository": repository,
                                            "Authorization": f"Basic {credentials}"}).status

    def check_granted(self, machine, granted):
        """The listing, the mirror's answer for every repository and the
        access certificate all name exactly `granted`."""
        listed = self.server.request("GET", "/api/v1/repositories", token=machine["token"])
        self.assertEqual(listed.status, 200, listed)
        self.assertEqual([r["name"] for r in listed.json["repositories"]], granted)
        statuses = {name: self.mirror_status(machine, name) for name in ALL}
        self.assertEqual(statuses, {name: 200 if name in granted else 403 for name in ALL})
        certificate = self.server.request("POST", "/api/v1/repository-certificate", token=machine["token"])
        self.assertEqual(certificate.status, 200, certificate)
        self.assertIn(f"\nrepositories: {' '.join(granted)}\n", certificate.json["certificate"])

    def test_what_a_machine_holds_grants_its_repositories(self):
        # (case, user, pools attached, then given back, repositories granted)
        cases = [
            ("no activation", "demo", [], None, []),
            ("the system, by default", "demo", ["4001"], None, [OS]),
            ("a product that grants two repositories", "demo", ["4002"], None, [DATABASE, TOOLS]),
            ("a product that grants one of them", "demo", ["4003"], None, [TOOLS]),
            ("grants add up", "demo", ["4001", "4003"], None, [OS, TOOLS]),
            ("other organization, its own product", "other", ["5001"], None, [OTHER]),
            ("other organization, a pool offered to all", "other", ["4001", "5001"], None, [OS, OTHER]),
            ("every activation given back", "demo", ["4001", "4002"], {"all": True}, []),
            ("one pool given back", "demo", ["4001", "4002"], {"pool_id": "4002"}, [OS]),
        ]
        for name, user, pools, returned, granted in cases:
            with self.subTest(name):
                machine = self.machine(user, pools)
                if returned is not None:
                    self.give_back(machine, returned)
                self.check_granted(machine, granted)

    def test_the_mirror_says_why_it_refuses(self):
        holder = self.machine("demo", ["4003"])
        idle = self.machine("demo", [])
        cases = [
            (holder, DATABASE, "The machine's activations do not grant the repository \"kelmo-database\""),
            (idle, OS, "The machine holds no running activation"),
            (holder, "elsewhere", "The subscription offers no repository named \"elsewhere\""),
        ]
        for machine, repository, message in cases:
            with self.subTest(repository):
                credentials = base64.b64encode(
                    f"{machine['uuid']}:{machine['repository_secret']}".encode()).decode()
                answer = self.server.request("GET", "/api/v1/repository-auth",
                                             headers={"X-Kelmo-Repository": repository,
                                                      "Authorization": f"Basic {credentials}"})
                self.assertEqual((answer.status, answer.json["error"]["message"]), (403, message))

    def test_a_pool_moved_to_another_organization_no_longer_grants(self):
        machine = self.machine("demo", ["4001", "4002"])
        self.check_granted(machine, [DATABASE, OS, TOOLS])
        self.reload(grants_catalogue(database_pool_organization="Other"))
        # The activation is still held (the catalogue may not take it away),
        # but the pool is no longer the machine's organization's.
        held = self.server.request("GET", "/api/v1/activations", token=machine["token"])
        self.assertEqual(sorted(a["pool_id"] for a in held.json["activations"]), ["4001", "4002"])
        self.check_granted(machine, [OS])

    def test_a_catalogue_edit_changes_the_grants(self):
        machine = self.machine("demo", ["4003"])
        self.check_granted(machine, [TOOLS])
        catalogue = grants_catalogue()
        catalogue["repositories"][1]["granted_by"] = ["2002"]
        del catalogue["repositories"][2]["granted_by"]
        self.reload(catalogue)
        self.check_granted(machine, [DATABASE])

    def reload(self, catalogue):
        """Stops the server, loads the catalogue with init, serves again."""
        self.assertEqual(self.server.stop(), 0)
        key_args = ["--key-file", str(self.server.key_file)] if self.server.key_file else []
        path = write_catalogue(temporary_folder(), catalogue)
        loaded = run_server_command(["init", "--database", self.server.database, *key_args, "--catalogue", str(path)])
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        self.server.start()


class SqliteGrantTest(GrantCases, unittest.TestCase):
    pass


class PostgresGrantTest(GrantCases, unittest.TestCase):
    def new_database(self):
        return cluster().new_database()

    def key_file(self):
        return temporary_folder() / "server.key"


class CatalogueGrantRefusalTest(unittest.TestCase):
    """A grant list that cannot mean what its writer wanted is refused by init."""

    def test_refused_grant_lists(self):
        cases = [
            ("empty list", [], "repositories[1].granted_by: names no product"),
            ("unknown product", ["2001", "9999"], "repositories[1].granted_by: the catalogue has no product 9999"),
            ("not an ID", ["db"], "repositories[1].granted_by[0]: expected a product ID of digits, not \"db\""),
            ("not a list", "2001", "repositories[1].granted_by: expected an array"),
        ]
        for name, granted_by, message in cases:
            with self.subTest(name):
                catalogue = grants_catalogue()
                catalogue["repositories"][1]["granted_by"] = granted_by
                folder = temporary_folder()
                path = write_catalogue(folder, catalogue)
                result = run_server_command(["init", "--database", f"sqlite://{folder}/licenses.db",
                                             "--catalogue", str(path)])
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
