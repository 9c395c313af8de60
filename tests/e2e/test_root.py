"""The root of the command tree: no subcommand, version, help and the
command-line errors that the root itself reports."""

import unittest

from e2e import E2ETestCase, run
from expected import HINT

# The root help as the command-line library formats it: flags in the order
# -h, -V, -v, -j, then the subcommands in the order they were added.
ROOT_HELP = """\
Console interface for kelmo-subscription system
Usage: kelmo-subscription [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit
  -V,--version                Display program version information and exit
  -v,--verbose                Enable verbose output
  -j,--json                   Use JSON output format

Subcommands:
  register                    
  unregister                  Unregister a machine from the license server
  attach                      
  status                      Displaying information about the status of products and their activations
  clear                       Removing all local product activations
  import                      Importing the activation archive
  export                      Export system's data to tar.gz archive
  remove                      Remove product activation
  config                      Change settings in the configuration file
  repos                       Subscribing repositories configuration
  health                      Check server health status

"""

# A subcommand's own parse-complete callback runs as soon as its words are
# consumed, so an error after a subcommand name comes after one logVerbose;
# no operation runs in any case.
AFTER_SUBCOMMAND = [("logVerbose", [False])]

# name, arguments, status, stdout, stderr, call log
CASES = [
    ("no arguments", [], 106, "", "A subcommand is required\n" + HINT, []),
    ("-V", ["-V"], 0, "Version: 0.7.0\n", "", []),
    ("--version", ["--version"], 0, "Version: 0.7.0\n", "", []),
    ("-V before a subcommand", ["-V", "health"], 0, "Version: 0.7.0\n", "", AFTER_SUBCOMMAND),
    ("-h", ["-h"], 0, ROOT_HELP, "", []),
    ("--help", ["--help"], 0, ROOT_HELP, "", []),
    ("-V after a subcommand", ["health", "-V"], 109, "",
     "The following argument was not expected: -V\n" + HINT, AFTER_SUBCOMMAND),
    ("two subcommands", ["health", "status"], 109, "",
     "The following argument was not expected: status\n" + HINT, AFTER_SUBCOMMAND),
    ("lone unknown word", ["bogus"], 106, "", "A subcommand is required\n" + HINT, []),
    ("unknown root flag", ["--bogus", "health"], 109, "",
     "The following argument was not expected: --bogus\n" + HINT, AFTER_SUBCOMMAND),
]


class RootTest(E2ETestCase):
    def test_root_behaviour(self):
        def check(case):
            _, args, status, stdout, stderr, calls = case
            self.assertRun(run(args, script={}), status=status, stdout=stdout, stderr=stderr, calls=calls)

        self.check_cases(CASES, check)

    def test_help_of_a_subcommand_is_not_the_root_help(self):
        result = run(["health", "-h"], script={})
        self.assertRun(result, status=0, stderr="", calls=[])
        self.assertTrue(result.stdout.startswith("Check server health status\n"), result.stdout)
        self.assertNotIn("Subcommands:", result.stdout)


if __name__ == "__main__":
    unittest.main()
