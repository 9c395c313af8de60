"""A day of a real machine on the system's own state root against a real
kelmo-license-server on 127.0.0.1: the operating system recognised from
os-release by the demo catalogue's rule, a product detected from a package's
product file, and products that go when what made them goes. Runs as root in
a private mount namespace: /var/lib is a fresh tmpfs, /etc and /usr/lib are
overlays whose changes land in a scratch tmpfs, so nothing of the host is
touched."""
import os
import shutil
import subprocess
import tempfile
import unittest

from e2e import BINARY, TIMEOUT

try:  # the license server's harness comes with the server
    from license_server import LicenseServer
except ImportError:
    LicenseServer = None

SCRIPT = r"""
set -eu
mount -t tmpfs none "$SCRATCH"
mkdir -p "$SCRATCH/etc-up" "$SCRATCH/etc-work" "$SCRATCH/lib-up" "$SCRATCH/lib-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$SCRATCH/etc-up,workdir=$SCRATCH/etc-work" /etc
mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$SCRATCH/lib-up,workdir=$SCRATCH/lib-work" /usr/lib
mount -t tmpfs none /var/lib
mkdir -p /var/lib/dpkg /etc/kelmo-subscription/products.d /usr/lib/kelmo-subscription/products.d
printf 'Package: base-files\nStatus: install ok installed\n' > /var/lib/dpkg/status
rm -f /etc/os-release
printf 'PRETTY_NAME="Fixture host"\nID=debian\nVERSION_ID="12"\n' > /etc/os-release
products=/usr/lib/kelmo-subscription/products.d
set +e
run() { echo "\$ $*"; "$TOOL" "$@"; echo "status=$?"; }

run status -o
printf '{"id": "2001", "name": "Kelmo Database Server", "version": "14.1", "architecture": "amd64"}\n' \
    > "$products/kelmo-database.json"
run register -a -u demo -p demo-password -s "$URL"
run status
run status -o
run status -l
# The administrator's file of the same id renames it.
printf '{"id": "2001", "name": "Site database"}\n' > /etc/kelmo-subscription/products.d/db.json
run status -l
rm /etc/kelmo-subscription/products.d/db.json "$products/kelmo-database.json"
run status -l
printf 'ID=fedora\n' > /etc/os-release
run status -o
"""


@unittest.skipUnless(LicenseServer, "the license server and its test harness are not in this tree")
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a private mount namespace")
class RealMachineDay(unittest.TestCase):
    def setUp(self):
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=TIMEOUT)
        if probe.returncode != 0:
            self.skipTest(f"unshare -m is not permitted here: {probe.stderr.decode().strip()}")
        self.server = LicenseServer()
        self.server.start()
        self.addCleanup(self.server.stop)
        self.scratch = tempfile.mkdtemp(prefix="kelmo-real-machine-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def day(self):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith("KELMO_") and key not in ("XDG_STATE_HOME", "http_proxy", "https_proxy")}
        env.update(LC_ALL="C", TZ="UTC", TOOL=str(BINARY), URL=self.server.url, SCRATCH=self.scratch)
        result = subprocess.run(["unshare", "-m", "sh", "-c", SCRIPT], capture_output=True, text=True,
                                env=env, timeout=6 * TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        steps = {}
        for block in result.stdout.split("$ ")[1:]:
            command, _, rest = block.partition("\n")
            steps.setdefault(command, []).append(rest)
        return result.stdout, steps

    def test_a_day_of_a_real_machine(self):
        output, steps = self.day()
        self.assertEqual(len(steps["status -o"]), 3, output)
        before, registered, gone = steps["status -o"]
        # Before registering no server has said how to recognise the system.
        self.assertNotIn("status=0", before, output)
        self.assertNotIn("Activated", before, output)

        register = steps[f"register -a -u demo -p demo-password -s {self.server.url}"][0]
        self.assertIn("status=0", register, output)
        self.assertIn("Registration status: Registered", register, output)
        self.assertIn("Activated Products: 1001\n", register, output)
        self.assertIn("Auto attach status: All products activated", register, output)

        status = steps["status"][0]
        self.assertTrue(status.endswith("status=0\n"), output)
        self.assertIn("Activated", registered, output)
        self.assertIn("Kelmo OS", registered, output)
        self.assertTrue(registered.endswith("status=0\n"), output)

        listed, renamed, after = steps["status -l"]
        self.assertIn("Kelmo OS", listed, output)
        self.assertIn("Kelmo Database Server", listed, output)
        self.assertIn("Site database", renamed, output)
        self.assertNotIn("Kelmo Database Server", renamed, output)
        self.assertIn("Kelmo OS", after, output)
        self.assertNotIn("Database", after, output)

        # Another system: the operating-system product is no longer installed.
        self.assertIn("Not installed", gone, output)
        self.assertTrue(gone.endswith("status=4\n"), output)


if __name__ == "__main__":
    unittest.main()
