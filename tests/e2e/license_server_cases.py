"""The license server's API cases, run on SQLite (test_license_server.py) and
on PostgreSQL (test_license_server_postgres.py): a subclass gives
new_database() and, for PostgreSQL, the signing key's file."""

import base64
import re
import sqlite3
import subprocess
import http.client
import threading
import time

from license_server import (REPOSITORY_KEY, SCHEMA_VERSION, LicenseServer, consumed_counts, fleet_catalogue,
                            run_server_command, temporary_folder, verify_signature, write_catalogue)

HEX64 = re.compile(r"^[0-9a-f]{64}$")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class ApiCases:
    """Mixed into a unittest.TestCase that defines new_database() -> URL or
    None (SQLite) and key_file() -> Path or None."""

    def new_database(self):
        return None

    def key_file(self):
        return None

    def run_sql(self, script):
        """Runs statements on the server's database, the server stopped."""
        with sqlite3.connect(self.server.database[len("sqlite://"):]) as db:
            db.executescript(script)

    def setUp(self):
        self.folder = temporary_folder()
        self.catalogue = write_catalogue(self.folder, fleet_catalogue())
        self.server = LicenseServer(database=self.new_database(), catalogue=self.catalogue,
                                    key_file=self.key_file()).start()
        self.addCleanup(self.server.kill)
        self.pem = self.server.request("GET", "/api/v1/server-key").json["public_key_pem"]

    def attach(self, token, pool):
        return self.server.request("POST", f"/api/v1/pools/{pool}/attach", token=token)

    def check_error(self, answer, status, code, message=None):
        self.assertEqual(answer.status, status, answer)
        self.assertEqual(answer.headers.get("Content-Type"), "application/json")
        error = answer.json["error"]
        self.assertEqual(error["code"], code, answer)
        if message is not None:
            self.assertEqual(error["message"], message)

    # --- health and key ---------------------------------------------------

    def test_health_names_the_catalogues_server(self):
        answer = self.server.request("GET", "/api/v1/health")
        self.assertEqual(answer.status, 200)
        health = answer.json
        self.assertEqual((health["name"], health["version"], health["api_version"]),
                         ("Fleet test server", "2.0.0", "1"))
        self.assertEqual(health["os_product"], {"id": "1001", "name": "Kelmo OS"})
        self.assertGreaterEqual(health["uptime"], 0)
        key = self.server.request("GET", "/api/v1/server-key").json
        self.assertEqual(key["public_key"], health["public_key"])
        self.assertEqual(len(base64.b64decode(key["public_key"])), 32)
        self.assertRegex(key["key_id"], r"^[0-9a-f]{16}$")

    # --- registration -----------------------------------------------------

    def test_registration_answers_a_machine_and_its_secrets(self):
        machine = self.server.register(machine_name="host-1")
        self.assertRegex(machine["uuid"], UUID)
        self.assertRegex(machine["token"], HEX64)
        self.assertRegex(machine["repository_secret"], HEX64)
        self.assertNotEqual(machine["token"], machine["repository_secret"])
        self.assertEqual((machine["organization"], machine["user"], machine["server_name"]),
                         ("Demo", "demo", "Fleet test server"))
        self.assertNotIn("replaced", machine)
        me = self.server.request("GET", "/api/v1/machines/self", token=machine["token"])
        self.assertEqual(me.status, 200)
        self.assertEqual(me.json["name"], "host-1")
        self.assertEqual(me.json["uuid"], machine["uuid"])

    def test_registration_refusals(self):
        cases = [
            ("wrong password", {"user": "demo", "password": "nope"}, 401, "wrong_credentials",
             "Wrong user name or password"),
            ("unknown user", {"user": "nobody", "password": "demo-password"}, 401, "wrong_credentials",
             "Wrong user name or password"),
            ("other organization", {"user": "demo", "password": "demo-password", "organization": "Other"},
             403, "wrong_organization", "The user demo is not a member of the organization Other"),
            ("no password", {"user": "demo"}, 400, "bad_request", 'The field "password" is missing'),
            ("number as user", {"user": 5, "password": "x"}, 400, "bad_request",
             'The field "user" must be a string'),
            ("force as text", {"user": "demo", "password": "demo-password", "force": "yes"}, 400,
             "bad_request", 'The field "force" must be true or false'),
            ("two-line machine name", {"user": "demo", "password": "demo-password", "machine_name": "a\nb"},
             400, "bad_request", "The machine name must be one line of at most 255 bytes"),
        ]
        for name, body, status, code, message in cases:
            with self.subTest(name):
                self.check_error(self.server.request("POST", "/api/v1/machines", body), status, code, message)

    def test_forced_re_registration_replaces_the_machine_and_gives_back(self):
        old = self.server.register()
        self.assertEqual(self.attach(old["token"], "4002").status, 201)
        before = consumed_counts(self.server, old["token"])
        self.assertEqual((before[("4002", "2001")], before[("4002", "2002")]), (2, 2))

        again = self.server.request("POST", "/api/v1/machines", {"user": "demo", "password": "demo-password"},
                                    token=old["token"])
        self.check_error(again, 409, "already_registered",
                         f"This machine is already registered as {old['uuid']}; register with force to replace it")

        new = self.server.request("POST", "/api/v1/machines",
                                  {"user": "demo", "password": "demo-password", "force": True}, token=old["token"])
        self.assertEqual(new.status, 201, new)
        self.assertEqual(new.json["replaced"], {"uuid": old["uuid"], "returned": 2})
        self.assertNotEqual(new.json["uuid"], old["uuid"])
        after = consumed_counts(self.server, new.json["token"])
        self.assertEqual((after[("4002", "2001")], after[("4002", "2002")]), (1, 1))
        self.check_error(self.server.request("GET", "/api/v1/pools", token=old["token"]), 401, "unauthorized")

    def test_a_stale_token_does_not_block_a_new_registration(self):
        old = self.server.register()
        self.assertEqual(self.server.request("DELETE", "/api/v1/machines/self", token=old["token"]).status, 200)
        new = self.server.request("POST", "/api/v1/machines", {"user": "demo", "password": "demo-password"},
                                  token=old["token"])
        self.assertEqual(new.status, 201, new)
        self.assertNotIn("replaced", new.json)

    # --- authentication ---------------------------------------------------

    def test_machine_routes_need_a_known_token(self):
        machine = self.server.register()
        wrong = "0" * 64
        cases = [
            ("no header", {}),
            ("unknown token", {"Authorization": f"Bearer {wrong}"}),
            ("token of another scheme", {"Authorization": f"Basic {machine['token']}"}),
            ("repository secret as token", {"Authorization": f"Bearer {machine['repository_secret']}"}),
            ("empty bearer", {"Authorization": "Bearer "}),
        ]
        # Attach and give-back check the token in their own transaction: with
        # a body they take and with one they refuse, the token's refusal first.
        routes = [("GET", "/api/v1/pools", None), ("POST", "/api/v1/pools/4001/attach", None),
                  ("POST", "/api/v1/pools/40x1/attach", None), ("GET", "/api/v1/activations", None),
                  ("POST", "/api/v1/activations/return", None), ("POST", "/api/v1/activations/return", {"all": True}),
                  ("POST", "/api/v1/activations/transfer", None), ("GET", "/api/v1/repositories", None),
                  ("POST", "/api/v1/repository-certificate", None), ("DELETE", "/api/v1/machines/self", None)]
        for name, headers in cases:
            for method, path, body in routes:
                with self.subTest(name, route=path, body=body):
                    answer = self.server.request(method, path, body, headers=headers)
                    self.check_error(answer, 401, "unauthorized")
                    self.assertEqual(answer.headers.get("WWW-Authenticate"), "Bearer")
        # Nothing was attached by all that.
        self.assertEqual(consumed_counts(self.server, machine["token"])[("4001", "1001")], 3)

    # --- pools and attach ---------------------------------------------------

    def test_pools_are_those_of_the_machines_organization(self):
        demo = self.server.register()
        other = self.server.register(user="other", password="other-password")
        seen = lambda token: [p["id"] for p in self.server.request("GET", "/api/v1/pools", token=token).json["pools"]]
        self.assertEqual(seen(demo["token"]), ["4001", "4002", "4004"])
        self.assertEqual(seen(other["token"]), ["4001", "4002", "4004", "5001"])
        pools = self.server.request("GET", "/api/v1/pools", token=demo["token"]).json["pools"]
        self.assertEqual(pools[1]["products"][1],
                         {"id": "2002", "name": "DB Tools", "quantity": 2, "consumed": 1, "support_id": "KS-2002",
                          "grade": "base", "version": "1.0", "start": pools[1]["products"][1]["start"],
                          "end": pools[1]["products"][1]["end"]})
        self.check_error(self.attach(demo["token"], "5001"), 404, "not_found",
                         "Pool 5001 is not known to the license server Fleet test server")

    def test_pool_filters_and_pages_keep_to_the_organization(self):
        other = self.server.register(user="other", password="other-password")["token"]
        cases = [
            # (query, pool IDs, next)
            ("?limit=2", ["4001", "4002"], "4002"),
            ("?limit=2&after=4002", ["4004", "5001"], None),
            ("?limit=4", ["4001", "4002", "4004", "5001"], None),
            ("?product=2002", ["4002"], None),
            ("?product=5101&limit=1", ["5001"], None),
            ("?product=1001&pool=4001", ["4001"], None),
            ("?product=1001&pool=4002", [], None),
            ("?after=4004", ["5001"], None),
        ]
        for query, ids, next_id in cases:
            with self.subTest(query=query):
                answer = self.server.request("GET", "/api/v1/pools" + query, token=other)
                self.assertEqual(answer.status, 200, answer.body)
                self.assertEqual([p["id"] for p in answer.json["pools"]], ids)
                self.assertEqual(answer.json.get("next"), next_id)
        demo = self.server.register()["token"]
        mine = self.server.request("GET", "/api/v1/pools?product=5101", token=demo)
        self.assertEqual(mine.json, {"pools": []})  # another organization's pool stays unseen

    def test_a_pool_listing_is_never_answered_from_before_a_change(self):
        demo = self.server.register()["token"]
        other = self.server.register(user="other", password="other-password")["token"]

        def listing(token, query=""):
            answer = self.server.request("GET", "/api/v1/pools" + query, token=token)
            self.assertEqual(answer.status, 200, answer.body)
            return {p["id"]: {q["id"]: (q["consumed"], q["quantity"]) for q in p["products"]}
                    for p in answer.json["pools"]}

        # The same query of two organizations: each its own answer, asked twice.
        for _ in range(2):
            self.assertNotIn("5001", listing(demo))
            self.assertIn("5001", listing(other))
        before = listing(other, "?pool=4001")["4001"]
        self.assertEqual(self.attach(demo, "4001").status, 201)
        # A change through the server shows at once, to every organization
        # that sees the pool.
        grown = {product: (consumed + 1, quantity) for product, (consumed, quantity) in before.items()}
        self.assertEqual(listing(demo, "?pool=4001")["4001"], grown)
        self.assertEqual(listing(other, "?pool=4001")["4001"], grown)
        # One made beside it (an administrator, another host on the database)
        # within a second.
        result = run_server_command(["pools", "set-quantity", "4001", "1001", "77", "--database",
                                     self.server.database])
        self.assertEqual(result.returncode, 0, result.stderr)
        deadline = time.monotonic() + 5
        while listing(other, "?pool=4001")["4001"]["1001"][1] != 77 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(listing(other, "?pool=4001")["4001"]["1001"][1], 77)

    def test_a_removed_machine_is_refused_its_listing(self):
        def status(token):
            return self.server.request("GET", "/api/v1/pools", token=token).status

        # Unregistered through this server: refused at once, although its
        # token was checked for the same listing a moment before and another
        # machine has the listing kept again since.
        gone = self.server.register()
        staying = self.server.register()
        self.assertEqual([status(gone["token"]), status(gone["token"])], [200, 200])
        self.assertEqual(self.server.request("DELETE", "/api/v1/machines/self", token=gone["token"]).status, 200)
        self.assertEqual(status(staying["token"]), 200)
        self.assertEqual(status(gone["token"]), 401)
        # Removed beside the server (an administrator, another host): within
        # a second.
        removed = self.server.register()
        self.assertEqual([status(removed["token"]), status(removed["token"])], [200, 200])
        result = run_server_command(["machines", "remove", removed["uuid"], "--yes", "--database",
                                     self.server.database])
        self.assertEqual(result.returncode, 0, result.stderr)
        deadline = time.monotonic() + 5
        while status(removed["token"]) == 200 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(status(removed["token"]), 401)
        # Every listing's line names the machine that asked, however answered.
        lines = [line for line in self.server.log_text().splitlines() if "GET /api/v1/pools 200 " in line]
        self.assertEqual(len([line for line in lines if line.endswith(f"machine {gone['uuid']}")]), 2)

    def test_attach_signs_one_activation_per_product(self):
        machine = self.server.register()
        answer = self.attach(machine["token"], "4002")
        self.assertEqual(answer.status, 201, answer)
        activations = answer.json["activations"]
        self.assertEqual([a["product_id"] for a in activations], ["2001", "2002"])
        self.assertEqual(len({a["serial"] for a in activations}), 2)
        key_id = self.server.request("GET", "/api/v1/server-key").json["key_id"]
        for activation in activations:
            self.assertRegex(activation["serial"], r"^[1-9][0-9]{15}$")
            self.assertTrue(verify_signature(self.pem, activation["certificate"], activation["signature"]))
            lines = dict(line.split(": ", 1) for line in activation["certificate"].splitlines()[1:])
            self.assertEqual(activation["certificate"].splitlines()[0], "kelmo-activation-certificate 1")
            self.assertEqual(list(lines), ["serial", "pool_id", "product_id", "product_name", "start", "end",
                                           "support_id", "grade", "version", "machine", "organization", "issued",
                                           "key_id"])
            for field in ("serial", "pool_id", "product_id", "product_name", "support_id", "grade", "version"):
                self.assertEqual(lines[field], activation[field])
            self.assertEqual((lines["machine"], lines["organization"], lines["key_id"]),
                             (machine["uuid"], "Demo", key_id))
            tampered = activation["certificate"].replace("grade: base", "grade: max")
            self.assertFalse(verify_signature(self.pem, tampered, activation["signature"]))
        listed = self.server.request("GET", "/api/v1/activations", token=machine["token"]).json["activations"]
        self.assertEqual(listed, activations)

    def test_attach_refusals_change_nothing(self):
        machine = self.server.register()
        token = machine["token"]
        first = self.attach(token, "4001").json["activations"][0]["serial"]
        # Pool 4002's second product has 1 of 2 taken: a second machine takes it.
        other = self.server.register()
        self.assertEqual(self.attach(other["token"], "4002").status, 201)
        before = consumed_counts(self.server, token)
        cases = [
            ("4001", 409, "already_attached",
             f"Pool 4001 is already attached to this machine (serial number {first})"),
            ("4002", 409, "pool_exhausted",
             "No free activations left in pool 4002: product 2002 has 2 of 2 activations consumed"),
            ("4004", 409, "license_ended", None),
            ("4999", 404, "not_found", "Pool 4999 is not known to the license server Fleet test server"),
            ("40x1", 400, "bad_request", "A pool ID is a string of digits"),
        ]
        for pool, status, code, message in cases:
            with self.subTest(pool):
                self.check_error(self.attach(token, pool), status, code, message)
        self.assertRegex(self.attach(token, "4004").json["error"]["message"],
                         r"^The license of product 3001 in pool 4004 expired on \d{4}-\d\d-\d\d$")
        # All or none: product 2001 had room, yet was not taken.
        self.assertEqual(consumed_counts(self.server, token), before)

    # --- giving back ---------------------------------------------------------

    def test_giving_back_by_serial_pool_and_all(self):
        machine = self.server.register()
        token = machine["token"]
        other = self.server.register()
        os_serial = self.attach(token, "4001").json["activations"][0]["serial"]
        self.attach(token, "4002")
        other_serial = self.attach(other["token"], "4001").json["activations"][0]["serial"]
        self.assertEqual(consumed_counts(self.server, token)[("4001", "1001")], 5)

        back = lambda body: self.server.request("POST", "/api/v1/activations/return", body, token=token)
        answer = back({"serials": [os_serial, other_serial, "123"]})
        self.assertEqual(answer.status, 200)
        self.assertEqual([a["serial"] for a in answer.json["returned"]], [os_serial])
        self.assertNotIn("signature", answer.json["returned"][0])
        self.assertEqual(consumed_counts(self.server, token)[("4001", "1001")], 4)
        self.assertEqual(back({"serials": [os_serial]}).json, {"returned": []})

        self.assertEqual([a["product_id"] for a in back({"pool_id": "4002"}).json["returned"]], ["2001", "2002"])
        self.attach(token, "4001")
        self.assertEqual(len(back({"all": True}).json["returned"]), 1)
        counts = consumed_counts(self.server, token)
        self.assertEqual((counts[("4001", "1001")], counts[("4002", "2001")]), (4, 1))
        # The other machine's activation stayed.
        listed = self.server.request("GET", "/api/v1/activations", token=other["token"]).json["activations"]
        self.assertEqual([a["serial"] for a in listed], [other_serial])

        for name, body in [("two selections", {"all": True, "pool_id": "4001"}), ("none", {}),
                           ("all false", {"all": False}), ("serials not a list", {"serials": "1"}),
                           ("serial a number", {"serials": [1]})]:
            with self.subTest(name):
                self.check_error(back(body), 400, "bad_request")

    def test_unregistering_gives_everything_back(self):
        machine = self.server.register()
        self.attach(machine["token"], "4001")
        self.attach(machine["token"], "4002")
        answer = self.server.request("DELETE", "/api/v1/machines/self", token=machine["token"])
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.json["uuid"], machine["uuid"])
        self.assertEqual(sorted(a["pool_id"] for a in answer.json["returned"]), ["4001", "4002", "4002"])
        self.check_error(self.server.request("GET", "/api/v1/machines/self", token=machine["token"]), 401,
                         "unauthorized")
        watcher = self.server.register()
        counts = consumed_counts(self.server, watcher["token"])
        self.assertEqual((counts[("4001", "1001")], counts[("4002", "2001")], counts[("4002", "2002")]), (3, 1, 1))

    # --- repositories ----------------------------------------------------------

    def test_repositories_and_the_access_certificate(self):
        machine = self.server.register()
        self.attach(machine["token"], "4001")  # the system's product grants both
        listed = self.server.request("GET", "/api/v1/repositories", token=machine["token"]).json["repositories"]
        self.assertEqual(listed, [
            {"name": "kelmo-database", "url": "https://repo.kelmo.example/database", "suite": "kelmo3",
             "components": ["main"], "options": {}, "credentials": False},
            {"name": "kelmo-os-main", "url": "https://repo.kelmo.example/os", "suite": "kelmo3",
             "components": ["contrib", "main"], "options": {"Architectures": ["amd64", "arm64"]},
             "key": REPOSITORY_KEY, "credentials": True},
        ])
        answer = self.server.request("POST", "/api/v1/repository-certificate", token=machine["token"])
        self.assertEqual(answer.status, 200)
        document = answer.json
        self.assertEqual(document["expires"] - document["issued"], 30 * 24 * 3600)
        self.assertEqual(document["file"], document["certificate"] + "signature: " + document["signature"] + "\n")
        self.assertIn("repositories: kelmo-database kelmo-os-main\n", document["certificate"])
        self.assertIn(f"machine: {machine['uuid']}\n", document["certificate"])
        # The check documented for mirrors, with the commands it shows.
        folder = temporary_folder()
        (folder / "repository-access.cert").write_text(document["file"])
        (folder / "server-key.pem").write_text(self.pem)
        script = ("head -n -1 repository-access.cert > cert.txt && "
                  "tail -n 1 repository-access.cert | cut -d' ' -f2 | base64 -d > cert.sig && "
                  "openssl pkeyutl -verify -pubin -inkey server-key.pem -rawin -in cert.txt -sigfile cert.sig")
        checked = subprocess.run(["sh", "-c", script], cwd=folder, capture_output=True, timeout=10)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertEqual(checked.stdout, b"Signature Verified Successfully\n")
        (folder / "repository-access.cert").write_text(document["file"].replace("kelmo-database ", ""))
        self.assertNotEqual(subprocess.run(["sh", "-c", script], cwd=folder, capture_output=True,
                                           timeout=10).returncode, 0)

    def test_a_catalogue_edit_changes_a_repositorys_key_and_credentials(self):
        catalogue = fleet_catalogue()
        del catalogue["repositories"][0]["key"]
        catalogue["repositories"][0]["credentials"] = False
        catalogue["repositories"][1].update(key=REPOSITORY_KEY, credentials=True)
        self.reload(catalogue)
        listed = {r["name"]: r for r in self.listed_repositories()}
        self.assertEqual((listed["kelmo-os-main"].get("key"), listed["kelmo-os-main"]["credentials"]),
                         (None, False))
        self.assertEqual((listed["kelmo-database"].get("key"), listed["kelmo-database"]["credentials"]),
                         (REPOSITORY_KEY, True))

    def test_a_database_of_the_previous_schema_is_upgraded_by_init(self):
        machine = self.server.register()
        self.assertEqual(self.attach(machine["token"], "4001").status, 201)
        self.assertEqual(self.server.stop(), 0)
        # Schema 1 had no key nor credentials for a repository, none of
        # schema 3's last-seen times, keys, disabled users and events, nor
        # schema 4's administrator tokens, schema 5's repository grants or
        # schema 6's organizations of events (they go with the events),
        # schema 7's indexes of the listing's order, nor schema 8's signing keys.
        self.run_sql("DROP TABLE signing_keys; DROP INDEX pools_in_paged_order; DROP INDEX pool_products_in_paged_order; "
                     "ALTER TABLE repositories DROP COLUMN granted_by; DROP TABLE admin_tokens; "
                     "DELETE FROM schema_version WHERE version >= 4; "
                     "DROP INDEX machines_by_last_seen; ALTER TABLE machines DROP COLUMN last_seen; "
                     "ALTER TABLE machines DROP COLUMN registered_by; ALTER TABLE users DROP COLUMN disabled; "
                     "DROP TABLE activation_keys; DROP TABLE events; DELETE FROM schema_version WHERE version = 3; "
                     "ALTER TABLE repositories DROP COLUMN signing_key; "
                     "ALTER TABLE repositories DROP COLUMN credentials; "
                     "DELETE FROM schema_version WHERE version = 2;")
        key_args = ["--key-file", str(self.server.key_file)] if self.server.key_file else []
        refused = run_server_command(["serve", "--database", self.server.database, "--listen", "127.0.0.1:0",
                                      *key_args])
        self.assertEqual((refused.returncode, refused.stderr.decode()),
                         (1, "kelmo-license-server: The database has schema version 1, this server needs "
                             f"{SCHEMA_VERSION}; run kelmo-license-server init first\n"))
        self.reload(fleet_catalogue())
        listed = self.listed_repositories(machine["token"])
        self.assertEqual([(r["name"], r.get("key"), r["credentials"]) for r in listed],
                         [("kelmo-database", None, False), ("kelmo-os-main", REPOSITORY_KEY, True)])
        held = self.server.request("GET", "/api/v1/activations", token=machine["token"])
        self.assertEqual([a["pool_id"] for a in held.json["activations"]], ["4001"])

    def reload(self, catalogue):
        """Stops the server, loads the catalogue with init, serves again."""
        self.server.stop()
        key_args = ["--key-file", str(self.server.key_file)] if self.server.key_file else []
        path = write_catalogue(temporary_folder(), catalogue)
        loaded = run_server_command(["init", "--database", self.server.database, *key_args,
                                     "--catalogue", str(path)])
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        self.assertTrue(loaded.stderr.decode().endswith(f"is ready (schema version {SCHEMA_VERSION})\n"), loaded.stderr)
        self.server.start()

    def listed_repositories(self, token=None):
        if token is None:
            token = self.server.register()["token"]
            self.assertEqual(self.attach(token, "4001").status, 201)
        answer = self.server.request("GET", "/api/v1/repositories", token=token)
        self.assertEqual(answer.status, 200)
        return answer.json["repositories"]

    def test_repository_mirror_check(self):
        machine = self.server.register()
        idle = self.server.register()
        self.attach(machine["token"], "4001")

        def check(uuid, secret, repository="kelmo-os-main", scheme="Basic"):
            headers = {"X-Kelmo-Repository": repository}
            if uuid is not None:
                credentials = base64.b64encode(f"{uuid}:{secret}".encode()).decode()
                headers["Authorization"] = f"{scheme} {credentials}"
            return self.server.request("GET", "/api/v1/repository-auth", headers=headers).status

        cases = [
            ("registered with an activation", machine["uuid"], machine["repository_secret"], "kelmo-os-main", 200),
            ("no credentials", None, None, "kelmo-os-main", 401),
            ("wrong secret", machine["uuid"], idle["repository_secret"], "kelmo-os-main", 401),
            ("API token as secret", machine["uuid"], machine["token"], "kelmo-os-main", 401),
            ("unknown machine", "0" * 8, machine["repository_secret"], "kelmo-os-main", 401),
            ("repository not offered", machine["uuid"], machine["repository_secret"], "elsewhere", 403),
            ("no running activation", idle["uuid"], idle["repository_secret"], "kelmo-os-main", 403),
        ]
        for name, uuid, secret, repository, status in cases:
            with self.subTest(name):
                self.assertEqual(check(uuid, secret, repository), status)
        self.assertEqual(check(machine["uuid"], machine["repository_secret"], scheme="Bearer"), 401)

    # --- concurrency -------------------------------------------------------------

    def test_concurrent_attaches_never_over_consume(self):
        # Pool 4002's product 2002 has one free activation: of many machines
        # attaching at once, exactly one gets it.
        machines = [self.server.register() for _ in range(12)]
        statuses = []
        lock = threading.Lock()

        def attach(token):
            status = self.attach(token, "4002").status
            with lock:
                statuses.append(status)

        threads = [threading.Thread(target=attach, args=(m["token"],)) for m in machines]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=30)
        self.assertEqual(sorted(statuses), [201] + [409] * 11)
        counts = consumed_counts(self.server, machines[0]["token"])
        self.assertEqual((counts[("4002", "2001")], counts[("4002", "2002")]), (2, 2))


# consumed minus the catalogue's own count must equal the activations held.
AGREEMENT_SQL = ("SELECT pp.pool_id, pp.product_id, pp.consumed - pp.reserved, pp.quantity, "
                 "(SELECT COUNT(*) FROM activations a WHERE a.pool_id = pp.pool_id AND a.product_id = pp.product_id) "
                 "FROM pool_products pp ORDER BY pp.pool_id, pp.product_id")


def health_once_the_check_is_stale(server, seconds=3.0):
    """Health after the store went away: the I/O threads answer health from a
    worker's check of the store for up to a second, so ask (a bounded number
    of times) until an answer other than 200 comes or the time is up."""
    deadline = time.monotonic() + seconds
    while True:
        answer = server.request("GET", "/api/v1/health")
        if answer.status != 200 or time.monotonic() > deadline:
            return answer
        time.sleep(0.05)


def attach_from_many(servers, machines, pool, rounds=1):
    """Every machine attaches the pool at once, through the servers in turn;
    the statuses."""
    statuses = []
    lock = threading.Lock()

    def attach(index, token):
        server = servers[index % len(servers)]
        for _ in range(rounds):
            try:
                status = server.request("POST", f"/api/v1/pools/{pool}/attach", token=token).status
            except OSError as error:
                status = type(error).__name__
            with lock:
                statuses.append(status)

    threads = [threading.Thread(target=attach, args=(i, m["token"])) for i, m in enumerate(machines)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    return statuses


def churn_until_killed(server, machines, seconds):
    """Machines attach and give back pools 4001 and 4002 in a loop until the
    server dies (or the time is up); the number of answers seen."""
    answered = [0]
    deadline = time.monotonic() + seconds

    def loop(token):
        while time.monotonic() < deadline:
            try:
                for pool in ("4001", "4002"):
                    server.request("POST", f"/api/v1/pools/{pool}/attach", token=token)
                    answered[0] += 1
                server.request("POST", "/api/v1/activations/return", {"pool_id": "4001"}, token=token)
                answered[0] += 1
            except (OSError, http.client.HTTPException):
                return

    threads = [threading.Thread(target=loop, args=(m["token"],)) for m in machines]
    for thread in threads:
        thread.start()
    return threads, answered
