"""An administrator's day with kelmo-license-server's administration
commands against a real server, run on SQLite (test_license_server_admin.py)
and on PostgreSQL (test_license_server_admin_postgres.py): a subclass gives
new_database() and key_file()."""

import calendar
import json
import os
import pwd
import subprocess
import threading
import time
from unittest import mock

from license_server import (SERVER, TIMEOUT, LicenseServer, fleet_catalogue, server_environment,
                            temporary_folder, write_catalogue)

DAY = 86400
ACTOR = "admin " + pwd.getpwuid(os.geteuid()).pw_name


class AdminCases:
    """Mixed into a unittest.TestCase."""

    def new_database(self):
        return None

    def key_file(self):
        return None

    def setUp(self):
        self.folder = temporary_folder()
        self.catalogue = write_catalogue(self.folder, fleet_catalogue())
        self.server = LicenseServer(database=self.new_database(), catalogue=self.catalogue,
                                    key_file=self.key_file()).start()
        self.addCleanup(self.server.kill)

    def admin(self, *args, stdin: bytes = b"", now=None):
        """One administration command on the server's database: (status, stdout, stderr)."""
        env = server_environment()
        env.pop("KELMO_LICENSE_DATABASE", None)
        if now is not None:
            env["KELMO_LICENSE_SERVER_NOW"] = str(now)
        result = subprocess.run([str(SERVER), *args, "--database", self.server.database], input=stdin,
                                capture_output=True, timeout=TIMEOUT * 3, env=env)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def admin_json(self, *args, now=None):
        status, out, err = self.admin(*args, "--json", now=now)
        self.assertEqual((status, err), (0, ""), out)
        return json.loads(out)

    def restart(self, now=None):
        """The server again, its clock moved to `now` when given."""
        self.assertEqual(self.server.stop(), 0)
        moved = {"KELMO_LICENSE_SERVER_NOW": str(now)} if now is not None else {}
        with mock.patch.dict(os.environ, moved):
            self.server.start()

    def machines(self, *options, now=None):
        return {m["name"]: m for m in self.admin_json("machines", "list", *options, now=now)["machines"]}

    def consumed(self, pool, product):
        for row in self.admin_json("pools", "list")["pools"]:
            if (row["pool"], row["product"]) == (pool, product):
                return row["consumed"], row["quantity"], row["free"], row["machines"]
        raise AssertionError(f"no product {product} in pool {pool}")

    def state(self):
        """What the administration commands can see, to show that a refusal changed nothing."""
        return (self.admin_json("machines", "list"), self.admin_json("pools", "list"),
                self.admin_json("users", "list"), self.admin_json("events", "list"))

    def me(self, token):
        return self.server.request("GET", "/api/v1/machines/self", token=token).status

    # --- machines --------------------------------------------------------

    def test_machines_are_listed_shown_and_removed_with_their_activations(self):
        hosts = {name: self.server.register(machine_name=name) for name in ("host-1", "host-2")}
        hosts["far"] = self.server.register(user="other", password="other-password", machine_name="far")
        attached = self.server.request("POST", "/api/v1/pools/4001/attach", token=hosts["host-1"]["token"])
        self.assertEqual(attached.status, 201, attached)
        self.assertEqual(self.consumed("4001", "1001"), (4, 10, 6, 1))

        listed = self.machines()
        self.assertEqual(sorted(listed), ["far", "host-1", "host-2"])
        one = listed["host-1"]
        self.assertEqual((one["id"], one["organization"], one["registered_by"], one["registrant"],
                          one["activations"]), (hosts["host-1"]["uuid"], "Demo", "user", "demo", 1))
        self.assertRegex(one["registered"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(one["last_seen"], one["registered"])
        self.assertEqual(sorted(self.machines("--organization", "Other")), ["far"])

        status, text, err = self.admin("machines", "list", "--organization", "Other")
        self.assertEqual((status, err), (0, ""))
        lines = text.splitlines()
        self.assertEqual(lines[0].split(), ["ID", "NAME", "ORGANIZATION", "REGISTERED", "BY", "REGISTRANT",
                                            "REGISTERED", "LAST", "SEEN", "ACTIVATIONS"])
        self.assertEqual(lines[1].split()[:3], [hosts["far"]["uuid"], "far", "Other"])
        self.assertEqual(lines[0].index("NAME"), lines[1].index("far"), "columns are aligned")

        shown = self.admin_json("machines", "show", hosts["host-1"]["uuid"])
        self.assertEqual([(a["pool_id"], a["product_id"]) for a in shown["activations"]], [("4001", "1001")])

        status, out, err = self.admin("machines", "remove", hosts["host-1"]["uuid"], hosts["host-2"]["uuid"],
                                      "--yes", "--json")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out), {"removed": 2, "activations_returned": 1})
        self.assertEqual(self.consumed("4001", "1001"), (3, 10, 7, 0))
        self.assertEqual(sorted(self.machines()), ["far"])
        # The token and the repository secret went with the machine.
        self.assertEqual((self.me(hosts["host-1"]["token"]), self.me(hosts["far"]["token"])), (401, 200))
        certificate = self.server.request("POST", "/api/v1/repository-certificate",
                                          token=hosts["host-1"]["token"])
        self.assertEqual(certificate.status, 401)

        events = self.admin_json("events", "list")["events"]
        self.assertEqual([(e["actor"], e["action"], e["object"]) for e in events],
                         [("user demo", "machine.register", hosts["host-1"]["uuid"]),
                          ("user demo", "machine.register", hosts["host-2"]["uuid"]),
                          ("user other", "machine.register", hosts["far"]["uuid"]),
                          *sorted([(ACTOR, "machine.remove", hosts["host-1"]["uuid"]),
                                   (ACTOR, "machine.remove", hosts["host-2"]["uuid"])])])
        removed = {e["object"]: e["detail"] for e in events if e["action"] == "machine.remove"}
        self.assertEqual(removed[hosts["host-1"]["uuid"]], "1 activations returned")

    def test_a_removal_naming_one_unknown_machine_removes_none(self):
        known = self.server.register(machine_name="known")
        before = self.state()
        status, out, err = self.admin("machines", "remove", known["uuid"], "no-such-machine", "--yes")
        self.assertEqual((status, out, err), (3, "", "kelmo-license-server: No machine has the id no-such-machine\n"))
        self.assertEqual(self.state(), before)

    def test_removal_and_purge_ask_and_refuse_without_a_terminal(self):
        known = self.server.register(machine_name="known")
        before = self.state()
        tomorrow = int(time.time()) + DAY
        for args in (["machines", "remove", known["uuid"]], ["machines", "purge", "--not-seen-since", "1h"],
                     ["users", "remove", "demo"]):
            with self.subTest(args=args):
                status, out, err = self.admin(*args, now=tomorrow)
                self.assertEqual((status, out), (4, ""))
                self.assertRegex(err, r"^kelmo-license-server: .* asks for confirmation on a terminal; "
                                      r"give --yes\n$")
        self.assertEqual(self.state(), before)

    def test_purge_removes_the_machines_not_seen_since_then(self):
        start = int(time.time())
        live = self.server.register(machine_name="live")
        stale = self.server.register(machine_name="stale")
        self.assertEqual(self.server.request("POST", "/api/v1/pools/4001/attach", token=stale["token"]).status,
                         201)
        # 35 days on, only one machine is heard from.
        self.restart(now=start + 35 * DAY)
        self.assertEqual(self.me(live["token"]), 200)
        seen = self.machines(now=start + 35 * DAY)
        self.assertEqual(seen["live"]["last_seen"], time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                  time.gmtime(start + 35 * DAY)))
        # Within the hour a request is a read only; past it, the time is written.
        for minutes, written in ((50, start + 35 * DAY), (61, start + 35 * DAY + 61 * 60)):
            with self.subTest(minutes=minutes):
                self.restart(now=start + 35 * DAY + minutes * 60)
                self.assertEqual(self.me(live["token"]), 200)
                self.assertEqual(self.machines()["live"]["last_seen"],
                                 time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(written)))

        later = start + 40 * DAY
        self.assertEqual(sorted(self.machines("--not-seen-since", "30d", now=later)), ["stale"])
        before = self.state()
        dry = self.admin_json("machines", "purge", "--not-seen-since", "30d", "--dry-run", now=later)
        self.assertEqual((dry["machines"], dry["count"]), ([stale["uuid"]], 1))
        self.assertEqual(self.state(), before)

        purged = self.admin_json("machines", "purge", "--not-seen-since", "30d", "--yes", now=later)
        self.assertEqual((purged["purged"], purged["activations_returned"]), (1, 1))
        self.assertEqual(sorted(self.machines()), ["live"])
        self.assertEqual((self.me(stale["token"]), self.me(live["token"])), (401, 200))
        self.assertEqual(self.consumed("4001", "1001")[0], 3)
        events = self.admin_json("events", "list", "--since", "1d", now=later)["events"]
        self.assertEqual([(e["actor"], e["action"], e["object"]) for e in events],
                         [(ACTOR, "machine.purge", stale["uuid"])])
        again = self.admin_json("machines", "purge", "--not-seen-since", "30d", "--yes", now=later)
        self.assertEqual(again["purged"], 0)

    # --- users -------------------------------------------------------------

    def test_a_disabled_or_removed_user_registers_no_more_and_its_machines_keep_working(self):
        status, out, err = self.admin("users", "add", "builder", "--organization", "Demo",
                                      stdin=b"builder-password\n")
        self.assertEqual((status, err), (0, ""), out)
        earlier = self.server.register(user="builder", password="builder-password", machine_name="built")
        users = {u["name"]: u for u in self.admin_json("users", "list")["users"]}
        self.assertEqual(users["builder"], {"name": "builder", "organization": "Demo", "state": "enabled",
                                            "machines": 1})
        self.assertEqual(self.admin("users", "add", "builder", "--organization", "Demo", stdin=b"x\n")[0::2],
                         (2, "kelmo-license-server: A user is already named builder\n"))

        self.assertEqual(self.admin("users", "passwd", "builder", stdin=b"new-password\n")[0], 0)
        refused = self.server.request("POST", "/api/v1/machines",
                                      {"user": "builder", "password": "builder-password"})
        self.assertEqual(refused.status, 401)
        self.server.register(user="builder", password="new-password", machine_name="built-2")

        self.assertEqual(self.admin("users", "disable", "builder")[0], 0)
        refused = self.server.request("POST", "/api/v1/machines", {"user": "builder", "password": "new-password"})
        self.assertEqual(refused.status, 401)
        self.assertEqual(self.me(earlier["token"]), 200)
        self.assertEqual(self.admin_json("users", "list")["users"][0]["state"], "disabled")

        self.assertEqual(self.admin("users", "remove", "builder", "--yes")[0], 0)
        self.assertNotIn("builder", [u["name"] for u in self.admin_json("users", "list")["users"]])
        self.assertEqual(self.me(earlier["token"]), 200)
        actions = [(e["action"], e["object"]) for e in self.admin_json("events", "list")["events"]
                   if e["actor"] == ACTOR]
        self.assertEqual(actions, [("user.add", "builder"), ("user.passwd", "builder"),
                                   ("user.disable", "builder"), ("user.remove", "builder")])

    def test_a_password_comes_only_from_standard_input(self):
        before = self.state()
        status, out, err = self.admin("users", "add", "nobody", "--organization", "Demo")
        self.assertEqual((status, out, err), (2, "", "kelmo-license-server: No password given on standard input\n"))
        self.assertEqual(self.state(), before)

    # --- pools ---------------------------------------------------------------

    def test_a_quantity_is_set_but_never_below_what_is_consumed(self):
        machine = self.server.register()
        self.assertEqual(self.server.request("POST", "/api/v1/pools/4001/attach", token=machine["token"]).status,
                         201)
        rows = self.admin_json("pools", "list")["pools"]
        self.assertIn({"organization": "Other", "pool": "5001", "name": "Other's", "product": "5101",
                       "quantity": 4, "consumed": 0, "free": 4, "machines": 0}, rows)
        self.assertEqual(self.consumed("4001", "1001"), (4, 10, 6, 1))
        before = self.state()
        status, out, err = self.admin("pools", "set-quantity", "4001", "1001", "3")
        self.assertEqual((status, out, err), (2, "", "kelmo-license-server: Product 1001 of pool 4001 has 4 "
                                                     "activations consumed, more than 3\n"))
        self.assertEqual(self.state(), before)
        self.assertEqual(self.admin("pools", "set-quantity", "4001", "1001", "4")[0], 0)
        self.assertEqual(self.consumed("4001", "1001"), (4, 4, 0, 1))
        other = self.server.register(machine_name="one-too-many")
        self.assertEqual(self.server.request("POST", "/api/v1/pools/4001/attach", token=other["token"]).status,
                         409)
        self.assertEqual(self.admin("pools", "set-quantity", "4001", "1001", "12")[0], 0)
        self.assertEqual(self.consumed("4001", "1001"), (4, 12, 8, 1))
        details = [e["detail"] for e in self.admin_json("events", "list")["events"]
                   if e["action"] == "pool.set-quantity"]
        self.assertEqual(details, ["quantity 10 -> 4", "quantity 4 -> 12"])

    # --- refusals ------------------------------------------------------------

    def test_bad_input_is_refused_with_one_line_and_changes_nothing(self):
        machine = self.server.register()
        unparsable = ("kelmo-license-server: Not a duration (30d, 12h, 90m, 2w) nor a date (2026-12-31, "
                      "2026-12-31T08:00:00Z): ")
        cases = [
            (["machines", "show", "no-such-id"], 3, "kelmo-license-server: No machine has the id no-such-id\n"),
            (["machines", "remove", "no-such-id", "--yes"], 3,
             "kelmo-license-server: No machine has the id no-such-id\n"),
            (["machines", "list", "--not-seen-since", "30x"], 2, unparsable + "30x\n"),
            (["machines", "list", "--not-seen-since", "d"], 2, unparsable + "d\n"),
            (["machines", "purge", "--not-seen-since", "2026-02-31", "--yes"], 2, unparsable + "2026-02-31\n"),
            (["machines", "purge", "--not-seen-since", "-5d", "--yes"], 2, unparsable + "-5d\n"),
            (["events", "list", "--since", "yesterday"], 2, unparsable + "yesterday\n"),
            (["pools", "set-quantity", "4001", "1001", "-1"], 2,
             "kelmo-license-server: A quantity is a whole number of 0 or more, not -1\n"),
            (["pools", "set-quantity", "4001", "1001", "ten"], 2,
             "kelmo-license-server: A quantity is a whole number of 0 or more, not ten\n"),
            (["pools", "set-quantity", "4001", "9999", "5"], 3,
             "kelmo-license-server: Pool 4001 has no product 9999\n"),
            (["pools", "set-quantity", "7777", "1001", "5"], 3,
             "kelmo-license-server: Pool 7777 has no product 1001\n"),
            (["users", "disable", "nobody"], 3, "kelmo-license-server: No user is named nobody\n"),
            (["users", "passwd", "nobody"], 3, "kelmo-license-server: No user is named nobody\n"),
            (["users", "remove", "nobody", "--yes"], 3, "kelmo-license-server: No user is named nobody\n"),
            (["users", "add", "", "--organization", "Demo"], 2,
             "kelmo-license-server: A user's name is one line of 1 to 255 bytes\n"),
        ]
        before = self.state()
        for args, status, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.admin(*args, stdin=b"password\n"), (status, "", message))
        self.assertEqual(self.state(), before)
        self.assertEqual(self.me(machine["token"]), 200)

    # --- activation keys -------------------------------------------------------

    def add_key(self, *options, now=None):
        return self.admin_json("keys", "add", *options, now=now)["secret"]

    def register_by_key(self, name, secret, **fields):
        return self.server.request("POST", "/api/v1/machines", {"user": name, "password": secret, **fields})

    def test_a_key_registers_machines_of_its_organization_with_its_pools(self):
        secret = self.add_key("--organization", "Demo", "--name", "rack-7", "--pool", "4001", "--pool", "4002")
        self.assertRegex(secret, r"^kelmo-key-[0-9a-f]{64}$")
        answer = self.register_by_key("rack-7", secret, machine_name="node-1")
        self.assertEqual(answer.status, 201, answer)
        machine = answer.json
        self.assertEqual((machine["organization"], machine["user"], machine["attached"]),
                         ("Demo", "rack-7", ["4001", "4002"]))
        held = self.server.request("GET", "/api/v1/activations", token=machine["token"]).json["activations"]
        self.assertEqual(sorted((a["pool_id"], a["product_id"]) for a in held),
                         [("4001", "1001"), ("4002", "2001"), ("4002", "2002")])
        listed = self.machines()["node-1"]
        self.assertEqual((listed["registered_by"], listed["registrant"], listed["activations"]), ("key", "rack-7", 3))
        # A key naming no pool attaches what is offered and free (4002 is used up, 4004 ended).
        other = self.add_key("--organization", "Other", "--name", "far-rack")
        far = self.register_by_key("far-rack", other, machine_name="far-1")
        self.assertEqual((far.status, far.json["organization"], far.json["attached"]), (201, "Other", ["4001", "5001"]))
        refused = self.register_by_key("far-rack", other, organization="Demo")
        self.assertEqual((refused.status, refused.json["error"]["code"]), (403, "wrong_organization"))
        for name, password in (("rack-7", "kelmo-key-" + "0" * 64), ("no-such-key", secret)):
            with self.subTest(name=name):
                wrong = self.register_by_key(name, password)
                self.assertEqual((wrong.status, wrong.json["error"]["message"]),
                                 (401, "Wrong activation key name or secret"))
        keys = {k["name"]: k for k in self.admin_json("keys", "list")["keys"]}
        self.assertEqual((keys["rack-7"]["uses"], keys["rack-7"]["pools"], keys["rack-7"]["max_uses"]),
                         (1, ["4001", "4002"], None))
        self.assertEqual(keys["far-rack"]["uses"], 1)
        events = [(e["actor"], e["action"]) for e in self.admin_json("events", "list")["events"]]
        self.assertIn(("key rack-7", "machine.register"), events)
        self.assertIn((ACTOR, "key.add"), events)
        # The secret is kept only as its hash.
        self.assertNotIn(secret, self.admin("keys", "list", "--json")[1])

    def test_max_uses_admits_exactly_that_many_of_concurrent_registrations(self):
        secret = self.add_key("--organization", "Demo", "--name", "batch", "--max-uses", "5", "--pool", "4001")
        statuses = []
        lock = threading.Lock()

        def register(n):
            answer = self.register_by_key("batch", secret, machine_name=f"batch-{n}")
            with lock:
                statuses.append((answer.status, answer.json.get("error", {}).get("code")))

        threads = [threading.Thread(target=register, args=(n,)) for n in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        self.assertEqual(sorted(statuses), [(201, None)] * 5 + [(403, "key_used_up")] * 15)
        self.assertEqual(self.admin_json("keys", "list")["keys"][0]["uses"], 5)
        self.assertEqual(len(self.machines()), 5)
        self.assertEqual(self.consumed("4001", "1001")[0:2], (8, 10))

    def test_a_revoked_or_expired_key_is_refused_and_its_machines_keep_working(self):
        secret = self.add_key("--organization", "Demo", "--name", "short", "--expires", "2030-01-01")
        machine = self.register_by_key("short", secret).json
        self.assertEqual(self.admin("keys", "revoke", "short")[0], 0)
        revoked = self.register_by_key("short", secret)
        self.assertEqual((revoked.status, revoked.json["error"]["message"]),
                         (403, "The activation key short is revoked"))
        self.assertEqual(self.me(machine["token"]), 200)
        self.assertEqual(self.admin_json("keys", "list")["keys"][0]["state"], "revoked")

        later = self.add_key("--organization", "Demo", "--name", "later", "--expires", "2030-01-01")
        self.restart(now=calendar.timegm((2030, 1, 2, 0, 0, 0)))
        expired = self.register_by_key("later", later)
        self.assertEqual((expired.status, expired.json["error"]["message"]),
                         (403, "The activation key later has expired"))

    def test_bad_keys_are_refused_and_nothing_changes(self):
        self.add_key("--organization", "Demo", "--name", "taken")
        before = self.state(), self.admin_json("keys", "list")
        cases = [
            (["--organization", "Demo", "--name", "taken"], 2,
             "kelmo-license-server: An activation key is already named taken\n"),
            (["--organization", "Demo", "--name", "k", "--pool", "5001"], 3,
             "kelmo-license-server: Pool 5001 is not offered to the organization Demo\n"),
            (["--organization", "Demo", "--name", "k", "--max-uses", "0"], 2,
             "kelmo-license-server: --max-uses takes a whole number of 1 or more, not 0\n"),
            (["--organization", "Demo", "--name", "k", "--expires", "soon"], 2,
             "kelmo-license-server: Not a date (2026-12-31, 2026-12-31T08:00:00Z): soon\n"),
            (["--organization", "Demo", "--name", "a key"], 2,
             "kelmo-license-server: A key's name is 1 to 255 bytes without spaces\n"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.admin("keys", "add", *args), (status, "", message))
        self.assertEqual(self.admin("keys", "revoke", "nothing"),
                         (3, "", "kelmo-license-server: No activation key is named nothing\n"))
        self.assertEqual((self.state(), self.admin_json("keys", "list")), before)

    def test_the_database_comes_from_a_file_or_the_environment_as_for_serve(self):
        expected = self.admin_json("pools", "list")
        url_file = self.folder / "database-url"
        url_file.write_text(self.server.database + "\n")
        env = server_environment()
        env.pop("KELMO_LICENSE_DATABASE", None)
        ways = [("--database-file", ["--database-file", str(url_file)], env),
                ("environment", [], {**env, "KELMO_LICENSE_DATABASE": self.server.database})]
        for name, options, environment in ways:
            with self.subTest(way=name):
                result = subprocess.run([str(SERVER), "pools", "list", "--json", *options], capture_output=True,
                                        timeout=TIMEOUT, env=environment)
                self.assertEqual((result.returncode, result.stderr, json.loads(result.stdout)),
                                 (0, b"", expected))
        nothing = subprocess.run([str(SERVER), "pools", "list"], capture_output=True, timeout=TIMEOUT, env=env)
        self.assertEqual((nothing.returncode, nothing.stdout, len(nothing.stderr.splitlines())), (106, b"", 1))
        self.assertTrue(nothing.stderr.startswith(b"kelmo-license-server: "), nothing.stderr)

    def test_the_tool_registers_unattended_with_a_key_from_a_pipe(self):
        import e2e
        secret = self.add_key("--organization", "Demo", "--name", "provisioning", "--pool", "4001")
        root = temporary_folder("kelmo-machine-")
        env = {"KELMO_SUBSCRIPTION_ROOT": str(root)}
        result = e2e.run(["register", "-s", self.server.url, "-o", "Demo", "-u", "provisioning"],
                         stdin=(secret + "\n").encode(), library="local", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = self.machines()
        self.assertEqual([(m["registered_by"], m["registrant"], m["activations"]) for m in listed.values()],
                         [("key", "provisioning", 1)])
        client = json.loads(e2e.run(["-j", "status"], library="local", env=env).stdout.splitlines()[0])
        self.assertEqual((client["parameters"]["user"], client["parameters"]["uuid"]),
                         ("provisioning", next(iter(listed.values()))["id"]))
        self.assertEqual(self.admin_json("keys", "list")["keys"][0]["uses"], 1)
        # What the key attached on the server is what the machine holds.
        held = json.loads((root / "state.json").read_text())["activations"]
        self.assertEqual(sorted({a["pool_id"] for a in held}), ["4001"])
        self.assertEqual(len(held), next(iter(listed.values()))["activations"])

    # --- a person at a terminal ------------------------------------------------

    def on_terminal(self, args, answer: bytes, prompt: bytes):
        """Runs an administration command with standard input and error on a
        pty; waits for `prompt`, types `answer`: (status, stdout, what the pty showed)."""
        import pty
        import select
        master, slave = pty.openpty()
        env = server_environment()
        process = subprocess.Popen([str(SERVER), *args, "--database", self.server.database], stdin=slave,
                                   stdout=subprocess.PIPE, stderr=slave, env=env, start_new_session=True)
        os.close(slave)
        shown = b""
        try:
            deadline = time.monotonic() + TIMEOUT
            while prompt not in shown:
                if time.monotonic() > deadline:
                    raise AssertionError(f"no prompt {prompt!r}: {shown!r}")
                if select.select([master], [], [], 0.1)[0]:
                    shown += os.read(master, 1024)
            os.write(master, answer)
            out, _ = process.communicate(timeout=TIMEOUT)
            while select.select([master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(master, 1024)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=TIMEOUT)
            os.close(master)
        return process.returncode, out.decode(), shown.decode()

    def test_a_terminal_is_asked_before_a_removal_and_a_password_is_not_echoed(self):
        machine = self.server.register(machine_name="asked")
        before = self.state()
        status, out, shown = self.on_terminal(["machines", "remove", machine["uuid"]], b"n\n", b"[y/N] ")
        self.assertEqual((status, out), (4, ""))
        self.assertIn("Remove 1 machines and give their activations back? [y/N] ", shown)
        self.assertTrue(shown.endswith("kelmo-license-server: Nothing removed\r\n"), shown)
        self.assertEqual(self.state(), before)
        status, out, shown = self.on_terminal(["machines", "remove", machine["uuid"]], b"y\n", b"[y/N] ")
        self.assertEqual((status, out), (0, "Removed 1 machines; 0 activations returned\n"))
        self.assertEqual(self.me(machine["token"]), 401)

        status, out, shown = self.on_terminal(["users", "add", "typist", "--organization", "Demo"],
                                              b"typed-secret\n", b"Password for typist: ")
        self.assertEqual(status, 0, shown)
        self.assertNotIn("typed-secret", shown)
        self.server.register(user="typist", password="typed-secret")
