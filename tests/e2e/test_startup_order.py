"""The functions that the commonest commands run (cmake/startup-order.txt)
lie together in the tool's and the service library's text, so that a
command faults in a few pages of code, not pages all over the file."""

import subprocess
import unittest
from pathlib import Path

from e2e import BINARY, BUILD_DIR

SOURCE_DIR = Path(__file__).resolve().parent.parent.parent
ORDER = SOURCE_DIR / "cmake/startup-order.txt"
LIBRARY = BUILD_DIR / "libkelmo-subscription.so.0"


def sanitized_build() -> bool:
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    return "KELMO_SANITIZE:BOOL=ON" in cache


def functions(binary: Path) -> dict:
    """Each function symbol of the binary: name -> (address, size)."""
    out = subprocess.run(["nm", "-S", "--defined-only", str(binary)], capture_output=True, text=True,
                         check=True).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "tTwW":
            found[fields[3]] = (int(fields[0], 16), int(fields[1], 16))
    return found


@unittest.skipIf(sanitized_build(), "the sanitizers' builds link without the start-up order")
class StartupOrderTest(unittest.TestCase):
    def setUp(self):
        self.listed = [name for name in ORDER.read_text().split() if name]

    def test_the_listed_functions_come_together(self):
        for binary in (BINARY, LIBRARY):
            with self.subTest(binary=binary.name):
                symbols = functions(binary)
                listed = {symbols[name] for name in self.listed if name in symbols}
                self.assertGreater(len(listed), 100, "too few of the listed functions in the binary")
                low = min(address for address, _ in listed)
                high = max(address + size for address, size in listed)
                # Every function that starts inside the listed ones' span and
                # was not listed: aliases share an address, so count each once.
                others = {(address, size) for address, size in symbols.values()
                          if low <= address < high and (address, size) not in listed}
                stray = sum(size for _, size in others)
                self.assertLess(stray, (high - low) // 10,
                                f"{binary.name}: {stray} of {high - low} bytes among the listed functions "
                                "are other functions: the linker did not follow the order")

    def test_the_list_names_functions_the_build_has(self):
        # A list gone stale costs speed without failing anything else; at this
        # point regenerate it with bench/startup_order.sh.
        known = set(functions(BINARY)) | set(functions(LIBRARY))
        missing = [name for name in self.listed if name not in known]
        self.assertLess(len(missing), len(self.listed) // 10,
                        f"{len(missing)} of {len(self.listed)} listed functions are gone, e.g. {missing[:5]}")


if __name__ == "__main__":
    unittest.main()
