"""Status against a real kelmo-license-server on 127.0.0.1 whose pool listing,
asked for whole, is larger than the tool's 8 MiB answer cap: the views ask
only for what they show, the available pools come page by page, and a
server that refuses makes status fail instead of showing the offline view."""

import json
import shutil
import tempfile
import time
import unittest
from pathlib import Path

import e2e
from e2e import E2ETestCase

try:  # the license server's harness comes with the server
    import license_server
    from license_server import LicenseServer
except ImportError:
    license_server = None

ANSWER_CAP = 8 << 20
SCALE_POOLS = 30000
FIRST_SCALE_POOL = 10000
PADDING = "x" * 120  # makes the whole listing pass the cap with fewer pools


def scale_catalogue(now: int) -> dict:
    """The fleet catalogue and SCALE_POOLS pools of one product each; the
    product of scale pool i has i % 11 of 10 activations consumed."""
    document = license_server.fleet_catalogue(now)
    start, end = now - 30 * 86400, now + 365 * 86400
    for i in range(SCALE_POOLS):
        document["pools"].append({"id": str(FIRST_SCALE_POOL + i), "name": f"Scale pool {i} {PADDING}", "products": [
            {"id": str(100000 + i), "name": f"Scale product {i}", "quantity": 10, "consumed": i % 11,
             "support_id": f"KS-{i}", "grade": "base", "version": "1.0", "start": start, "end": end}]})
    return document


class Machine:
    def __init__(self, root: Path):
        self.root = root
        self.env = {"KELMO_SUBSCRIPTION_ROOT": str(root)}

    def run(self, *args):
        return e2e.run(list(args), library="local", env=self.env)

    def token(self) -> str:
        return (self.root / "server-token").read_text().strip()


@unittest.skipUnless(license_server, "the license server and its test harness are not in this tree")
class StatusAtScale(E2ETestCase):
    """One server and one registered machine holding pool 4001, for all the
    cases: the catalogue is loaded once."""

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="kelmo-scale-")
        cls.dir = Path(cls._dir.name)
        path = cls.dir / "catalogue.json"
        path.write_text(json.dumps(scale_catalogue(int(time.time())), separators=(",", ":")))
        cls.server = LicenseServer(catalogue=path)
        try:
            cls.server.start()
            cls.machine = Machine(cls.dir / "machine")
            cls.machine.root.mkdir()
            registered = cls.machine.run("register", "-s", cls.server.url, "-u", "demo", "-p", "demo-password")
            assert registered.returncode == 0, registered.stdout + registered.stderr
            attached = cls.machine.run("attach", "-p", "4001")
            assert attached.returncode == 0, attached.stdout + attached.stderr
            # A failed 503 is not sent again after Retry-After (5 s) within this timeout.
            configured = cls.machine.run("config", "-s", "server.timeout=5")
            assert configured.returncode == 0, configured.stdout + configured.stderr
        except BaseException:
            cls.server.stop()
            cls._dir.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls._dir.cleanup()

    def listing(self, query: str = ""):
        answer = self.server.request("GET", "/api/v1/pools" + query, token=self.machine.token())
        self.assertEqual(answer.status, 200, answer.body[:300])
        return answer

    def test_the_whole_listing_passes_the_cap(self):
        # Without this the other cases would not stand at the cliff.
        whole = self.listing()
        self.assertGreater(len(whole.body), ANSWER_CAP)
        self.assertNotIn("next", whole.json)  # an old client's answer keeps its shape
        self.assertEqual(len(whole.json["pools"]), SCALE_POOLS + 3)

    def test_pages_walk_the_whole_listing_in_order(self):
        whole = [pool["id"] for pool in self.listing().json["pools"]]
        walked, after = [], ""
        for _ in range(len(whole) // 997 + 2):  # bounded: one page more than needed
            page = self.listing("?limit=997" + (f"&after={after}" if after else "")).json
            self.assertLessEqual(len(page["pools"]), 997)
            walked += [pool["id"] for pool in page["pools"]]
            if "next" not in page:
                break
            self.assertEqual(page["next"], page["pools"][-1]["id"])
            after = page["next"]
        self.assertEqual(walked, whole)

    def test_filters_answer_only_what_they_name(self):
        cases = [
            ("?product=2002", ["4002"]),
            ("?product=129999", ["39999"]),
            ("?product=5101", []),  # another organization's pool
            ("?product=1001&pool=4001", ["4001"]),
            ("?product=1001&pool=4002", []),
            ("?pool=10005", ["10005"]),
            ("?after=39998", ["39999"]),
            ("?after=4004&limit=2", ["10000", "10001"]),  # ordered as numbers, not as text
            ("?after=39999", []),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                self.assertEqual([pool["id"] for pool in self.listing(query).json["pools"]], expected)

    def test_malformed_parameters_are_refused(self):
        for query in ["?limit=0", "?limit=1001", "?limit=x", "?after=4x", "?product=", "?pool=-1"]:
            with self.subTest(query=query):
                answer = self.server.request("GET", "/api/v1/pools" + query, token=self.machine.token())
                self.assertEqual(answer.status, 400)
                self.assertEqual(answer.json["error"]["code"], "bad_request")

    def test_status_views_show_the_servers_counts(self):
        m = self.machine
        cases = [
            # (arguments, product ID, exit status, consumed, quantity)
            (("status", "-o"), "1001", 0, "4", "10"),
            (("status", "-i", "1001"), "1001", 0, "4", "10"),
            (("status", "-i", "129999"), "129999", 4, "2", "10"),  # not installed: the last pool's offer
            (("status", "-i", "2002"), "2002", 4, "1", "2"),
        ]
        for args, product, status, consumed, quantity in cases:
            with self.subTest(args=args):
                result = m.run("-j", *args)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                document = json.loads(result.stdout)
                self.assertEqual(document["id"], product)
                self.assertEqual((document["parameters"]["consumed"], document["parameters"]["quantity"]),
                                 (consumed, quantity))
        summary = m.run("status")
        self.assertEqual(summary.returncode, 0, summary.stdout + summary.stderr)
        self.assertIn("Product ID: 1001\nProduct name: Kelmo OS\nActivation Status: Activated\n", summary.stdout)
        installed = m.run("status", "-l")
        self.assertIn("Product ID: 2001\nProduct name: Kelmo Database Server\nActivation Status: Not activated\n"
                      "Available activations: 4\n", installed.stdout)

    def test_available_pools_lists_every_pool(self):
        result = self.machine.run("-j", "status", "-l", "-a")
        self.assertEqual(result.returncode, 1, result.stderr)  # products not activated are listed
        pools = json.loads(result.stdout)
        ids = [pool["poolId"] for pool in pools]
        self.assertEqual(len(ids), SCALE_POOLS + 3)
        self.assertEqual(set(ids), {"4001", "4002", "4004"} | {str(FIRST_SCALE_POOL + i) for i in range(SCALE_POOLS)})
        last = next(pool for pool in pools if pool["poolId"] == "39999")["products"][0]
        self.assertEqual((last["id"], last["parameters"]["consumed"]), ("129999", "2"))
        one = self.machine.run("status", "-l", "-a", "-p", "39999")
        self.assertIn("Product ID: 129999\n", one.stdout)

    def refused_machine(self) -> Machine:
        """A copy of the machine whose token the server does not know."""
        copy = Machine(self.dir / f"refused-{self.id().rsplit('.', 1)[-1]}")
        shutil.copytree(self.machine.root, copy.root)
        self.addCleanup(shutil.rmtree, copy.root, True)
        (copy.root / "server-token").write_text("0" * 64 + "\n")
        return copy

    def test_an_unregistered_machine_sees_the_server_without_its_pools(self):
        # The pools are a registered machine's: the server's identity alone
        # answers the status of a machine that only names the server.
        m = Machine(self.dir / "unregistered")
        m.root.mkdir()
        self.addCleanup(shutil.rmtree, m.root, True)
        self.assertEqual(m.run("config", "-s", f"server.url={self.server.url}").returncode, 0)
        result = m.run("-j", "status", "-o")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(json.loads(result.stdout)["message"], "Product 1001 is not activated")

    # The documented failure of each view: summary 1, -o and -i 5 (error),
    # -l 2 (the service reported an error).
    FAILURES = [(("status",), 1), (("status", "-o"), 5), (("status", "-i", "1001"), 5), (("status", "-l"), 2)]

    def assertFails(self, m: Machine, cases, message: str):
        for args, status in cases:
            with self.subTest(args=args):
                result = m.run(*args)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(message, result.stdout + result.stderr)
                self.assertNotIn("Activation Status: Activated", result.stdout)

    def test_a_refused_listing_fails_status(self):
        # The health check answers; the pools of the product are refused (401).
        self.assertFails(self.refused_machine(), self.FAILURES + [(("status", "-l", "-a"), 2)],
                         "The machine's token is not known to this server")

    def test_a_server_without_its_store_fails_status(self):
        # The store's file moved away: the server answers 503 to the health check.
        database = Path(self.server.database.split("://", 1)[1])
        moved = database.with_name("moved.db")
        database.rename(moved)
        try:
            self.assertFails(self.machine, self.FAILURES,
                             "The license server's database cannot be used: it is gone or unreadable")
        finally:
            moved.rename(database)
        self.assertEqual(self.machine.run("status").returncode, 0)

if __name__ == "__main__":
    unittest.main()
