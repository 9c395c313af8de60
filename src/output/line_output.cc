// Plain lines on standard output and standard error.
#include "output/line_output.h"

#include <iostream>
#include <string>

#include <fmt/format.h>

void printLine(std::string_view text) {
    fmt::print(stdout, "{}\n", text);
}

void printErrorLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}
