// Splitting a hand-editable file into lines and joining them back.
#include "formats/text_lines.h"

namespace localservice {

// Splits after each "\n": "a\nb\n" gives {"a", "b"} with endsWithNewline true, "a\nb" gives the
// same lines with it false, and "" gives no lines with it true.
std::vector<std::string> splitLines(const std::string& text, bool& endsWithNewline) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string::npos) {
            lines.push_back(text.substr(start));
            endsWithNewline = false;
            return lines;
        }
        lines.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    endsWithNewline = true;
    return lines;
}

// Puts "\n" between lines and after the last one only when endsWithNewline is set, so {"a", "b"}
// with true gives "a\nb\n" again; an empty vector gives "" either way.
std::string joinLines(const std::vector<std::string>& lines, bool endsWithNewline) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size() || endsWithNewline) text += "\n";
    }
    return text;
}

}  // namespace localservice
