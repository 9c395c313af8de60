// Plain lines: the one place where a text becomes a line on standard output
// or standard error, for the renderers and the commands alike. Every text
// passes the terminal sanitizer on its way; JSON documents keep their bytes.
#pragma once

#include <string_view>

// Writes the text and a line end to standard output.
void printLine(std::string_view text);

// Writes the text as one line to standard output: a line feed inside it is
// escaped as in an error line. For a service's message, which a server may
// have filled with values.
void printOneLine(std::string_view text);

// Writes the text and a line end to standard error in one write, so that a
// line is never split on the unbuffered stream; a line feed or NUL inside the
// text is escaped ("\x0a", "\x00"), so the text stays one line, whole.
void printErrorLine(std::string_view text);

// Writes the text to standard output, or to standard error in one write, with
// no line end added.
void printText(std::string_view text);
void printErrorText(std::string_view text);

// Writes bytes to standard output unchanged: the JSON documents, whose
// escaping already makes every control character inert.
void printBytes(std::string_view bytes);

// Writes whatever standard output still buffers.
void flushOutput();

// Ends the output of a run, as GNU coreutils' close_stdout does: flushes
// both streams and, when a write to standard output failed, writes the error
// line "write error: " with the reason and answers 1; a failed standard error
// also answers 1. Otherwise answers status.
int finishOutput(int status);
