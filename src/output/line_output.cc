// Plain lines on standard output.
#include "output/line_output.h"

#include <fmt/format.h>

void printLine(const std::string& text) {
    fmt::print("{}\n", text);
}
