"""The system's state root on an installed machine: no demo server, an
unregistered machine that still answers its status. Runs in a private mount
namespace with an empty /var/lib, so the machine's own state is never touched."""
import os
import shutil
import subprocess
import unittest

from e2e import BINARY, TIMEOUT

SCRIPT = """
set -u
mount -t tmpfs none /var/lib || exit 90
run() { "$TOOL" "$@"; echo "status=$?"; }
run status -c
run status -l
run register -u demo -p demo-password
ls -A /var/lib/kelmo-subscription
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a private mount namespace")
class FreshSystemRoot(unittest.TestCase):
    def test_starts_empty_and_unregistered_without_a_demo_server(self):
        env = {key: value for key, value in os.environ.items()
               if key not in ("KELMO_SUBSCRIPTION_ROOT", "XDG_STATE_HOME")}
        env.update(LC_ALL="C", TZ="UTC", TOOL=str(BINARY))
        result = subprocess.run(["unshare", "-m", "sh", "-c", SCRIPT], capture_output=True, text=True,
                                env=env, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "Registration status: Not registered",
            "status=1",
            "There are no installed products on the system",
            "status=2",
            "Message: No license server is set: register with -s https://HOST, or set server.url with config -s",
            "Registration status: Unknown",
            "status=1",
            ".lock",
            "kelmo-subscription.conf",
            "service.log",
            "state.json",
        ])


if __name__ == "__main__":
    unittest.main()
