// Fuzzes path cleaning against a plain reference (a stack of segments), and the pieces of the
// redirect built from what it returns: the Location is ASCII, the anchor's text escapes what
// HTML would read, and matching decodes exactly the well-formed escapes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/path.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Cleaning as it is described: split at '/', drop empty and "." segments, ".." pops (never past
// the root), join with '/' under a leading one, and keep a trailing slash unless at the root.
std::string referenceClean(std::string_view path) {
  std::vector<std::string> stack;
  std::string segment;
  auto endSegment = [&] {
    if (segment == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!segment.empty() && segment != ".") {
      stack.push_back(segment);
    }
    segment.clear();
  };
  for (char c : path) {
    if (c == '/') {
      endSegment();
    } else {
      segment += c;
    }
  }
  endSegment();
  std::string out = "/";
  for (const std::string& s : stack) out += s + "/";
  const bool trailingSlash = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailingSlash) out.pop_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = server::cleanPath(path);
  check(cleaned == referenceClean(path));
  check(server::isCleanPath(path) == (cleaned == path));
  check(server::isCleanPath(cleaned));
  check(server::cleanPath(cleaned) == cleaned);

  std::string location;
  server::appendLocation(location, cleaned);
  size_t high = 0;
  for (char c : cleaned) high += static_cast<unsigned char>(c) >= 0x80 ? 1 : 0;
  check(location.size() == cleaned.size() + 2 * high);
  for (char c : location) check(static_cast<unsigned char>(c) < 0x80);

  std::string body;
  server::appendRedirectBody(body, cleaned);
  constexpr std::string_view kOpen = "<a href=\"";
  constexpr std::string_view kClose = "\">Moved Permanently</a>.\n\n";
  check(body.size() >= kOpen.size() + kClose.size() + cleaned.size());
  check(body.substr(0, kOpen.size()) == kOpen);
  check(body.substr(body.size() - kClose.size()) == kClose);
  const std::string_view text =
      std::string_view(body).substr(kOpen.size(), body.size() - kOpen.size() - kClose.size());
  for (char c : text) check(c != '<' && c != '>' && c != '"' && c != '\'');

  // Matching reads each well-formed escape as one byte and everything else as itself.
  size_t i = 0;
  while (i < path.size()) {
    size_t width = 0;
    bool escaped = false;
    const char c = server::decodedByteAt(path, i, &width, &escaped);
    check(width == (escaped ? 3u : 1u));
    check(escaped ? path[i] == '%' : c == path[i]);
    i += width;
  }
  check(i == path.size());
  return 0;
}
