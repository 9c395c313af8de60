// The help's scaffolding in the user's language: labels, group headings and
// the line on required options. Under C (no catalogue) every text stays the
// English one the help always showed.
#pragma once

#include <CLI/CLI.hpp>

// Call once the whole tree is built: it renames the groups that exist then.
void translateHelpScaffolding(CLI::App& root);
