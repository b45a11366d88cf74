#pragma once

// The process-wide line logger. Every line is "YYYY/MM/DD HH:MM:SS " in local time, the message
// and a line feed, handed to standard error in one write under the logger's lock, so lines of
// concurrent callers never interleave. Safe from any thread.
//
// A broken standard error is not hidden: the write raises SIGPIPE as any write would, which ends
// the process unless it was started with SIGPIPE ignored (then the line is lost).

#include <string_view>

namespace base {

// Print form: the prefix, the message and a line feed, also when the message already ends in one.
void logPrint(std::string_view message);

// Formatted form: the prefix and the text, plus a line feed only when the text lacks one.
void logFormatted(std::string_view text);

// Fatal form: writes the line as logPrint does, then ends the process with exit status 1 at once,
// running no destructors or exit handlers.
[[noreturn]] void logFatal(std::string_view message);

// Sends later lines to `fd` instead of standard error; for tests. Returns the previous descriptor.
int setLogDescriptor(int fd);

}  // namespace base
