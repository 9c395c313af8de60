// Plain lines that the commands print besides the record renderers.
#pragma once

#include <string>

// Writes the text and a line end to standard output.
void printLine(const std::string& text);
