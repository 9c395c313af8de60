// deb822 sources files: writing, reading and switching "Enabled".
#include "formats/repositories.h"

#include <vector>

#include "common/text.h"
#include "formats/text_lines.h"
#include "messages/translate.h"

namespace localservice {
namespace {

// A deb822 line may end in a carriage return, which is no part of a value.
std::string trim(const std::string& text) {
    return common::trim(text, " \t\r");
}

using common::lowerAscii;

// Splits on spaces, tabs, CRs and newlines into a set, so repeats collapse and order becomes
// lexicographic: "main  contrib main" gives {"contrib", "main"}. Empty or blank-only text gives an
// empty set, which callers read as "field missing".
std::set<std::string> words(const std::string& text) {
    std::set<std::string> result;
    std::size_t at = 0;
    while (true) {
        std::size_t start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string::npos) return result;
        std::size_t stop = text.find_first_of(" \t\r\n", start);
        result.insert(text.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
        if (stop == std::string::npos) return result;
        at = stop;
    }
}

// A set iterates in sorted order, so the output is deterministic whatever order the values were
// added in. An empty set gives "", which leaves a field such as "Components: " with no value.
std::string join(const std::set<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += (text.empty() ? "" : " ") + value;
    return text;
}

// Only a '#' in the first column counts; " #x" is a continuation line, because callers test
// isComment before isContinuation.
bool isComment(const std::string& line) {
    return !line.empty() && line[0] == '#';
}
// In deb822, a line that starts with a space or tab carries on the value of the field above it.
bool isContinuation(const std::string& line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// A multi-line deb822 value: each line indented by one space, an empty
// line written as " ." so that it does not end the stanza.
std::string embeddedField(const std::string& value) {
    std::string text;
    bool endsWithNewline = true;
    // endsWithNewline is only an out-parameter here; every line emitted gets its own newline
    // whatever it holds.
    for (std::string line : splitLines(value, endsWithNewline)) {
        // An armored key with CRLF line ends would otherwise carry a CR into the middle of the
        // sources file.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // For the lines "A", "" and "B" this yields " A\n .\n B\n". A blank-only line also becomes
        // " .", because a line of blanks would end the stanza.
        text += trim(line).empty() ? " .\n" : " " + line + "\n";
    }
    return text;
}

}  // namespace

bool isEmbeddedKey(const std::string& signedBy) {
    // rfind with position 0 is a prefix test. Trimming first lets a key that comes with leading
    // blanks or CRs still count as armored.
    return trim(signedBy).rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0) == 0;
}

// Fields come in a fixed order, and Enabled is always written, so setSourcesEnabled on this output
// rewrites a line rather than inserting one.
std::string renderSourcesFile(const Repository& repository, bool enabled, const std::string& signedBy) {
    std::string text =
        "# Repository " + repository.name + " of the subscription, written by kelmo-subscription.\n";
    text += "Types: deb\n";
    text += "URIs: " + repository.url + "\n";
    text += "Suites: " + repository.suite + "\n";
    text += "Components: " + join(repository.components) + "\n";
    text += std::string("Enabled: ") + (enabled ? "yes" : "no") + "\n";
    // An armored key goes on continuation lines under an empty "Signed-By:" line. Any other
    // non-empty value, such as a keyring path, stays on one line.
    if (isEmbeddedKey(signedBy)) {
        text += "Signed-By:\n" + embeddedField(signedBy);
    } else if (!signedBy.empty()) {
        text += "Signed-By: " + signedBy + "\n";
    }
    // Options come out in map key order, each joined with single spaces. With no signedBy given, a
    // repository's own signed-by option is written as it stands.
    for (const auto& [key, values] : repository.options) {
        if (!signedBy.empty() && lowerAscii(key) == "signed-by") continue;  // the key given wins
        text += key + ": " + join(values) + "\n";
    }
    return text;
}

// Only the first stanza is read. Field names match in any case, and the first error stops parsing
// with a message that carries its 1-based line number.
Outcome<SourcesEntry> parseSourcesFile(const std::string& text) {
    std::map<std::string, std::string> fields;  // lower-case name to value
    std::map<std::string, std::string> names;   // lower-case name to name as written
    // The lower-case name of the latest field; a continuation line is appended to this field.
    std::string last;
    // Counts every line, including comments and blanks, so messages point at the line as it
    // appears in the file.
    std::size_t number = 0;
    bool started = false;
    bool endsWithNewline = true;
    for (const std::string& raw : splitLines(text, endsWithNewline)) {
        ++number;
        std::string line = raw;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Comments are skipped without resetting last, so a continuation after a comment still
        // extends the field above it.
        if (isComment(line)) continue;
        if (trim(line).empty()) {
            // Blank lines before the first field are skipped; the first blank line after a field
            // ends parsing.
            if (started) break;  // the first stanza ends at a blank line
            continue;
        }
        if (isContinuation(line)) {
            if (last.empty()) return Failure{tr("line {}: continuation without a field", number)};
            // Continuation lines are joined with single spaces. An embedded key under an empty
            // "Signed-By:" becomes " -----BEGIN PGP…", which isEmbeddedKey still recognises
            // because it trims first.
            fields[last] += " " + trim(line);
            continue;
        }
        std::size_t colon = line.find(':');
        // colon == 0 rejects ": value", where the field name would be empty.
        if (colon == std::string::npos || colon == 0) {
            return Failure{tr("line {}: expected \"Field: value\"", number)};
        }
        std::string name = trim(line.substr(0, colon));
        last = lowerAscii(name);
        // Duplicates are found after lower-casing, so "URIs" and "uris" in one stanza fail.
        if (fields.count(last) != 0) {
            return Failure{tr("line {}: the field {} is given twice", number, name)};
        }
        fields[last] = trim(line.substr(colon + 1));
        names[last] = name;
        started = true;
    }
    SourcesEntry entry;
    // operator[] yields "" for a missing field, so a stanza without URIs or Suites gets an empty
    // set and fails below.
    std::set<std::string> uris = words(fields["uris"]);
    std::set<std::string> suites = words(fields["suites"]);
    if (uris.empty()) return Failure{tr("no URIs field")};
    if (suites.empty()) return Failure{tr("no Suites field")};
    entry.url = *uris.begin();
    entry.suite = *suites.begin();
    entry.components = words(fields["components"]);
    // Without an Enabled field, entry.enabled keeps its default of true.
    if (fields.count("enabled") != 0) {
        // The value matches in any case, so "YES" counts as yes, while "true" fails.
        std::string enabled = lowerAscii(trim(fields["enabled"]));
        if (enabled != "yes" && enabled != "no") {
            return Failure{tr("the field Enabled must be \"yes\" or \"no\", not \"{}\"", fields["enabled"])};
        }
        entry.enabled = enabled == "yes";
    }
    // Every other field goes into options under its name as first written. The empty entries that
    // operator[] added for missing known fields are skipped here too.
    for (const auto& [key, value] : fields) {
        if (key == "types" || key == "uris" || key == "suites" || key == "components" || key == "enabled")
            continue;
        // An armored key is reduced to the one marker value rather than split into a set of its
        // words.
        entry.options[names[key]] =
            key == "signed-by" && isEmbeddedKey(value) ? std::set<std::string>{"embedded-key"} : words(value);
    }
    return entry;
}

// Only the first stanza is searched. A matching line is replaced in place, keeping its CR;
// otherwise a new field is inserted after the stanza's last field or continuation line.
std::string setSourcesEnabled(const std::string& text, bool enabled) {
    bool endsWithNewline = true;
    std::vector<std::string> lines = splitLines(text, endsWithNewline);
    std::string field = std::string("Enabled: ") + (enabled ? "yes" : "no");
    // Stays at lines.size() when no field is found, so for empty text the field is appended.
    std::size_t lastField = lines.size();  // where a new field goes
    bool started = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.pop_back();
        // Comments do not move lastField, so a new field goes before any comments that trail the
        // stanza.
        if (isComment(line)) continue;
        if (trim(line).empty()) {
            if (started) break;
            continue;
        }
        started = true;
        lastField = i + 1;
        // A continuation line is part of the value above it, even if it holds a colon, so it can
        // never be mistaken for an Enabled field.
        if (isContinuation(line)) continue;
        std::size_t colon = line.find(':');
        // The name matches after trimming and lower-casing, so "enabled : no" is replaced too.
        if (colon != std::string::npos && lowerAscii(trim(line.substr(0, colon))) == "enabled") {
            // The original CR is kept, so a CRLF file keeps its line ends on the rewritten line.
            lines[i] = field + (cr ? "\r" : "");
            // A continuation of the old value would otherwise stay behind. A
            // line of blanks is no continuation: it ends the stanza.
            while (i + 1 < lines.size() && isContinuation(lines[i + 1]) && !trim(lines[i + 1]).empty()) {
                lines.erase(lines.begin() + i + 1);
            }
            // Returns at the first Enabled line in the stanza and leaves the rest of the text as
            // it was.
            return joinLines(lines, endsWithNewline);
        }
    }
    if (lastField > lines.size()) lastField = lines.size();
    // For "Types: deb", "URIs: x", "", "# next", lastField is 2, so the field goes in before the
    // blank line and stays in the first stanza.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastField), field);
    return joinLines(lines, endsWithNewline);
}

}  // namespace localservice
