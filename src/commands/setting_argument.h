// Splitting of the setting arguments of "config": SECTION.KEY and SECTION.KEY=VALUE.
#pragma once

#include <string>

// Removes leading and trailing blanks: space, CR, tab, LF and VT (not form feed).
std::string trimBlanks(const std::string& s);

// A null value means no value is allowed (reading); non-null means one is required.
bool parseOptionSpec(const std::string& spec, std::string& section, std::string& key, std::string* value);
