// Splitting a hand-editable file into lines and joining them back, so that
// an edit changes only the lines it means to.
#pragma once

#include <string>
#include <vector>

namespace localservice {

// The file's lines without their "\n" terminators; a "\r" before "\n" stays
// with the line's text, so a rewritten file keeps its line ends.
std::vector<std::string> splitLines(const std::string& text, bool& endsWithNewline);

// The inverse of splitLines.
std::string joinLines(const std::vector<std::string>& lines, bool endsWithNewline);

}  // namespace localservice
