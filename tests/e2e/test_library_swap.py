"""The tool finds its service library through RUNPATH, so LD_LIBRARY_PATH can
swap in the scripted library: the seam that every end-to-end test relies on."""

import re
import subprocess
import unittest

from e2e import BINARY, BUILD_DIR, SCRIPTED_DIR, E2ETestCase, run

LIBRARY = "libkelmo-subscription.so.0"
INTERFACE_SCOPES = ("KelmoSubscription::", "InterfaceCandidates::", "I18n::")


def dynamic_section(path) -> str:
    return subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout


def exported_functions(path) -> set:
    """The service interface functions a library exports, demangled."""
    listing = subprocess.run(["nm", "-D", "--defined-only", "-C", str(path)], capture_output=True, text=True,
                             check=True).stdout
    names = {line.split(" ", 2)[2] for line in listing.splitlines() if line.split(" ")[1] == "T"}
    return {name for name in names if name.startswith(INTERFACE_SCOPES)}


class LibrarySwapTest(E2ETestCase):
    def test_binary_uses_runpath_not_rpath(self):
        section = dynamic_section(BINARY)
        self.assertIn("(RUNPATH)", section)
        # The old RPATH is searched before LD_LIBRARY_PATH and would defeat the swap.
        self.assertNotIn("(RPATH)", section)
        self.assertIn(f"Shared library: [{LIBRARY}]", section)
        # An empty entry would have the loader search the working directory
        # for every library.
        runpath = re.search(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", section).group(1)
        self.assertNotIn("", runpath.split(":"), runpath)

    def test_scripted_library_is_logged_local_library_is_not(self):
        scripted = run(["health"], script={}, library="scripted")
        self.assertRun(scripted, status=0, stderr="")
        self.assertIn("healthCheck", [call["op"] for call in scripted.calls])

        local = run(["health"], script={}, library="local")
        self.assertEqual(local.calls, [], "the local library wrote the call log")
        self.assertFalse((local.tmpdir / "calls.jsonl").exists())

    def test_both_libraries_export_the_same_interface(self):
        scripted = exported_functions(SCRIPTED_DIR / LIBRARY)
        local = exported_functions(BUILD_DIR / LIBRARY)
        self.assertIn("InterfaceCandidates::logVerbose(bool)", scripted)
        self.assertEqual(sorted(local - scripted), [], "missing from the scripted library")
        self.assertEqual(sorted(scripted - local), [], "missing from the local library")

    def test_every_symbol_of_the_tool_resolves_in_the_scripted_library(self):
        # Lazy binding would only fail at the first call of a missing function.
        result = run(["-V"], env={"LD_BIND_NOW": "1"})
        self.assertRun(result, status=0, stdout="Version: 0.7.0\n", stderr="")


if __name__ == "__main__":
    unittest.main()
