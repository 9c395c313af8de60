// Plain lines: the one place where a text becomes a line on standard output
// or standard error, for the renderers and the commands alike.
#pragma once

#include <string_view>

// Writes the text and a line end to standard output.
void printLine(std::string_view text);

// Writes the text, as it is, and a line end to standard error in one write,
// so that a line is never split on the unbuffered stream.
void printErrorLine(std::string_view text);
