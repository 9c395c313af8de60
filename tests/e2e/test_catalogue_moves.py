"""Moving activations between machines that share one catalogue file
(file:// server): the catalogue records which machine holds each activation
it issued, an import moves them to the importing machine under its lock, and
the exporter loses them at its next operation. The catalogue's consumed
counts stay what the machines hold."""

import json
import tarfile
import tempfile
import time
from collections import Counter
from pathlib import Path

import e2e
from e2e import E2ETestCase

NOT_KNOWN = ("The activation with the serial number {} is not known to the license server Shared test server; "
             "it was given back or taken back")


class Machine:
    """One state root registered with the shared catalogue."""

    def __init__(self, root: Path, url: str, user="demo", password="demo-password"):
        self.root = root
        self.url = url
        self.env = {"KELMO_SUBSCRIPTION_ROOT": str(root)}
        result = self.run("register", "-s", url, "-u", user, "-p", password)
        assert result.returncode == 0, result.stdout + result.stderr

    def run(self, *args):
        return e2e.run(list(args), library="local", env=self.env)

    def state(self):
        return json.loads((self.root / "state.json").read_text())

    def uuid(self):
        return self.state()["registration"]["uuid"]

    def serials(self):
        return sorted(a["serial"] for a in self.state()["activations"])

    def log(self):
        path = self.root / "service.log"
        return path.read_text() if path.exists() else ""


def shared_catalogue():
    """Two organizations, nothing consumed: every count is what the machines hold."""
    now = int(time.time())

    def product(product_id):
        return {"id": product_id, "name": f"Product {product_id}", "quantity": 10, "consumed": 0,
                "grade": "base", "start": now - 86400, "end": now + 86400 * 30}

    return {
        "format": 1,
        "server": {"name": "Shared test server", "version": "9", "api_version": "3", "started": now - 60},
        "users": [{"name": "demo", "password": "demo-password", "organization": "Demo"},
                  {"name": "other", "password": "other-password", "organization": "Other"}],
        "os_product": {"id": "1001", "name": "Kelmo OS"},
        "pools": [{"id": "4001", "name": "OS", "products": [product("1001")]},
                  {"id": "4002", "name": "Database", "products": [product("2001"), product("2002")]}],
        "repositories": [],
    }


class CatalogueMoves(E2ETestCase):
    def setUp(self):
        self.fresh_catalogue()

    def fresh_catalogue(self):
        """A shared catalogue in a folder of its own, and no machines yet."""
        folder = tempfile.TemporaryDirectory(prefix="kelmo-moves-")
        self.addCleanup(folder.cleanup)
        self.dir = Path(folder.name)
        (self.dir / "server").mkdir()
        self.path = self.dir / "server" / "catalogue.json"
        self.path.write_text(json.dumps(shared_catalogue()))
        self.url = self.path.as_uri()
        self.machines = []

    def machine(self, name, **login):
        made = Machine(self.dir / name, self.url, **login)
        self.machines.append(made)
        return made

    def catalogue(self):
        return json.loads(self.path.read_text())

    def holders(self):
        """The catalogue's record: serial to the machine holding it."""
        return {h["serial"]: h["machine"] for h in self.catalogue().get("activations", [])}

    def assert_counts_match(self):
        """The catalogue's consumed counts and recorded holders are what the
        machines' states hold (each after an operation with the catalogue)."""
        held = Counter()
        holders = {}
        for machine in self.machines:
            machine.run("status")  # its next operation with the catalogue
            for activation in machine.state()["activations"]:
                self.assertEqual(activation["source"], "attach", activation["serial"])
                held[(activation["pool_id"], activation["product_id"])] += 1
                holders[activation["serial"]] = machine.uuid()
        consumed = {(pool["id"], product["id"]): product["consumed"]
                    for pool in self.catalogue()["pools"] for product in pool["products"]}
        self.assertEqual({key: count for key, count in consumed.items() if count}, dict(held))
        self.assertEqual(self.holders(), holders)

    def export(self, machine, name="moved"):
        result = machine.run("export", "-f", str(self.dir / name))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return str(self.dir / f"{name}.tar.gz")

    def attach(self, machine, *pools):
        for pool_id in pools:
            result = machine.run("attach", "-p", pool_id)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_an_import_moves_the_activations_and_the_exporter_loses_them(self):
        a, b = self.machine("a"), self.machine("b")
        self.attach(a, "4002")  # two products, two activations
        self.attach(b, "4001")
        self.assert_counts_match()
        moved = a.serials()
        archive = self.export(a)

        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual({serial: self.holders()[serial] for serial in moved}, dict.fromkeys(moved, b.uuid()))
        for activation in b.state()["activations"]:
            self.assertEqual(activation["source"], "attach")
            self.assertIn(f"\nmachine: {b.uuid()}\n", activation["certificate"])
        # The exporter still shows them until its next operation, which drops
        # each with a line naming it.
        self.assertEqual(a.serials(), moved)
        a.run("status")
        self.assertEqual(a.serials(), [])
        for serial in moved:
            self.assertIn(f"dropped the activation {serial} ", a.log())
        self.assert_counts_match()

        # Importing the same archive again changes nothing.
        before = self.path.read_bytes()
        self.assertEqual(b.run("import", "-f", archive).returncode, 0)
        self.assertEqual(self.path.read_bytes(), before)
        # What the importer holds it gives back; the exporter can attach again.
        result = b.run("remove", "-p", "4002")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.attach(a, "4002")
        self.assert_counts_match()

    def test_the_exporter_that_re_registered_keeps_the_counts_right(self):
        a, b = self.machine("a"), self.machine("b")
        self.attach(a, "4001", "4002")
        archive = self.export(a)
        result = a.run("register", "-s", self.url, "-u", "demo", "-p", "demo-password", "-f")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_counts_match()
        # Its activations were given back: the archive's are refused, naming one.
        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        named = [s for s in self.serials_in(archive) if NOT_KNOWN.format(s) in result.stderr]
        self.assertEqual(len(named), 1, result.stderr)
        self.assertEqual(b.serials(), [])
        self.assert_counts_match()
        # In the administrator's language, as the network server's refusal is.
        from test_translation import GERMAN_LOCALE, _german_locale_environment
        english = dict(b.env)
        b.env.update(_german_locale_environment(), LC_ALL=GERMAN_LOCALE)
        result = b.run("import", "-f", archive)
        b.env = english
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"Die Aktivierung mit der Seriennummer {named[0]} ist dem Lizenzserver Shared test server "
                      "nicht bekannt", result.stderr)
        self.assertEqual(b.serials(), [])
        # The exporter attaches again and moves that to b: counts still match.
        self.attach(a, "4001")
        result = b.run("import", "-f", self.export(a, "again"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_counts_match()
        self.assertEqual(len(b.serials()), 1)

    def serials_in(self, archive):
        with tarfile.open(archive, "r:gz") as opened:
            return [Path(name).stem for name in opened.getnames() if not name.endswith("manifest.json")]

    def test_refused_imports_change_nothing(self):
        def given_back_one(a):
            self.attach(a, "4001", "4002")
            archive = self.export(a)
            gone = max(a.serials())
            self.assertEqual(a.run("remove", "-s", gone).returncode, 0)
            return archive, NOT_KNOWN.format(gone)

        def other_organization(_):
            other = self.machine("other", user="other", password="other-password")
            self.attach(other, "4001")
            return (self.export(other, "other"),
                    f"The activation with the serial number {other.serials()[0]} belongs to another organization")

        def pool_held_already(a):
            self.attach(a, "4001")
            archive = self.export(a)
            self.attach(self.importer, "4001")
            return archive, ("Pool 4001 is already attached to this machine (serial number "
                             f"{self.importer.serials()[0]})")

        def moved_on_since(a):
            self.attach(a, "4001")
            (serial,) = a.serials()
            archive = self.export(a)
            third = self.machine("c")
            self.assertEqual(third.run("import", "-f", archive).returncode, 0)
            return archive, (f"The activation with the serial number {serial} has moved to another machine since "
                             "its certificate was issued")

        cases = [
            ("one of them given back", given_back_one),
            ("another organization's", other_organization),
            ("a pool the importer holds already", pool_held_already),
            ("an archive made before its activation moved on", moved_on_since),
        ]
        for name, prepare in cases:
            with self.subTest(name):
                self.fresh_catalogue()
                a, self.importer = self.machine("a"), self.machine("b")
                archive, reason = prepare(a)
                held, before = self.importer.serials(), self.path.read_bytes()
                result = self.importer.run("import", "-f", archive)
                self.assertRun(result, status=1, stdout="",
                               stderr=f"kelmo-subscription: Import error: The archive {archive} is refused: "
                                      f"{reason}\n")
                # All or none: nothing moved, nothing taken.
                self.assertEqual(self.path.read_bytes(), before)
                self.assertEqual(self.importer.serials(), held)
                self.assert_counts_match()

    def test_an_activation_issued_before_holders_were_recorded_is_taken_as_before(self):
        a, b = self.machine("a"), self.machine("b")
        self.attach(a, "4001")
        serial = a.serials()[0]
        # As an older version wrote the catalogue: consumed counted, no holder.
        document = self.catalogue()
        del document["activations"]
        self.path.write_text(json.dumps(document))
        archive = self.export(a)

        result = b.run("import", "-f", archive)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        (copy,) = b.state()["activations"]
        self.assertEqual((copy["serial"], copy["source"]), (serial, "import"))
        # A copy is not counted, and the exporter cannot be told it moved.
        a.run("status")
        self.assertEqual(a.serials(), [serial])
        self.assertNotIn("activations", self.catalogue())
        # Given back by its holder, the count goes down as before.
        self.assertEqual(a.run("remove", "-s", serial).returncode, 0)
        self.assertEqual(self.catalogue()["pools"][0]["products"][0]["consumed"], 0)
