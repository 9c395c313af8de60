// The terminal dialogue of "register": echo control and the password entry.
#pragma once

#include "commands/secret.h"

// Sets or clears ECHO on standard input; no effect when it is not a terminal.
void setTerminalEcho(bool on);

// Gives standard input a buffer of the tool's own, which wipeInputBuffer
// zeroes: stdio keeps every byte typed at the prompts there. Call before
// anything reads standard input.
void useWipeableInputBuffer();
void wipeInputBuffer();

// Shows the prompt and reads the password from standard input with the
// terminal's echo off: one "*" per byte, DEL erases the last byte, a line
// feed, a NUL or the end of input ends the entry. Echo goes off before the
// prompt appears, so nothing typed ahead is shown, and comes back on every
// way out, signals included: a signal that ends the process restores the
// terminal first; one that stops it (Ctrl-Z) restores it while stopped, and
// on continuing turns echo off again and shows the prompt again.
Secret readPassword(const char* prompt);
