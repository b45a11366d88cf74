#pragma once

// The log lines of the metrics folder. Each message begins with its level word and the folder's
// name, "ERROR: metrics: " or "INFO: metrics: ", added here and nowhere else: parsers and readers
// return bare error texts (see ReadResult in metrics/proc_parsers.h), and whoever decides that a
// failure is worth a line logs it through these.
//
// Safe from any thread; each line goes out whole through the process-wide line logger.

#include <string_view>

namespace metrics {

// Logs "ERROR: metrics: <line>" for each line of `text` (the lines between line feeds; a text
// without one is one line), so that a parser that reports several reasons gives one log line per
// reason.
void logError(std::string_view text);

// Logs "INFO: metrics: <text>".
void logInfo(std::string_view text);

}  // namespace metrics
