/*
 * Puts a level prefix before a text and hands it to the logger in a single call, one call per line
 * for errors.
 */
#include "metrics/messages.h"

#include <string>

#include "base/log.h"

namespace metrics {
namespace {

void logWithPrefix(std::string_view prefix, std::string_view text) {
  std::string message;
  message.reserve(prefix.size() + text.size());
  message.append(prefix);
  message.append(text);
  base::logPrint(message);
}

}  // namespace

void logError(std::string_view text) {
  while (true) {
    const size_t end = text.find('\n');
    // When no line feed is left, `end` is npos and substr takes the rest.
    logWithPrefix("ERROR: metrics: ", text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

void logInfo(std::string_view text) {
  logWithPrefix("INFO: metrics: ", text);
}

}  // namespace metrics
