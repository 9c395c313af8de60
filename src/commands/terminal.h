// The terminal dialogue of "register": echo control and the password entry.
#pragma once

#include <string>

// Sets or clears ECHO on standard input; no effect when it is not a terminal.
void setTerminalEcho(bool on);

// Shows the prompt and reads the password from standard input with the
// terminal's echo off: one "*" per byte, DEL erases the last byte, a line
// feed, a NUL or the end of input ends the entry. Echo goes off before the
// prompt appears, so nothing typed ahead is shown, and comes back on every
// way out, signals included.
std::string readPassword(const char* prompt);
