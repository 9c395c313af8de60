// The terminal dialogue of "register": echo control and the password entry.
#pragma once

#include <cstdio>
#include <string>

// Sets or clears ECHO on standard input; no effect when it is not a terminal.
void setTerminalEcho(bool on);

// Reads the password bytes after the prompt: one "*" per byte, DEL erases,
// line feed, NUL or end of input ends. Echo is off meanwhile and restored on
// every way out, signals included.
std::string readPassword(std::FILE* in, std::FILE* out);
