/*
 * Works on the escaped path throughout: cleaning compares raw bytes, so "%2e" is no dot and "%2F"
 * no separator, and escapes are read one at a time only by decodedByteAt(). isCleanPath() answers
 * without building a string what cleanPathInto() would leave unchanged, so the two must keep the
 * same rules. The append functions add to what the caller's string already holds.
 */
#include "server/path.h"

#include <algorithm>

#include "base/ascii.h"

namespace server {
namespace {

constexpr bool isDots(std::string_view segment) {
  return segment == "." || segment == "..";
}

constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment between slashes must be a plain name; only the last may be empty (the root,
  // or a trailing slash).
  size_t begin = 1;
  for (;;) {
    const size_t slash = path.find('/', begin);
    // Without a further slash the count is huge and substr() cuts it to the path's end.
    const std::string_view segment = path.substr(begin, slash - begin);
    // Dots are tested before the return, so "/a/.." is refused; emptiness after it, so "/a/"
    // passes and "/a//b" does not.
    if (isDots(segment)) return false;
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    begin = slash + 1;
  }
}

std::string cleanPath(std::string_view path) {
  std::string out;
  cleanPathInto(out, path);
  return out;
}

// `path` must not view `out`, which is overwritten while `path` is still being read.
void cleanPathInto(std::string& out, std::string_view path) {
  // `out` always begins with '/' and ends in one only while it is the root.
  out.clear();
  out.reserve(path.size() + 2);
  out.push_back('/');
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t slash = path.find('/', begin);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(begin, slash - begin);
    begin = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Cuts the last segment with its slash: "/a/b" becomes "/a". For "/a" the slash is at 0, and
      // the minimum of 1 keeps the root.
      out.resize(std::max<size_t>(out.rfind('/'), 1));
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  // Only a real final slash counts: "/a/./" gives "/a/", but "/a/." gives "/a".
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
}

char decodedByteAt(std::string_view path, size_t at, size_t* width, bool* escaped) {
  if (path[at] == '%' && at + 2 < path.size()) {
    const int high = base::hexDigitValue(path[at + 1]);
    const int low = base::hexDigitValue(path[at + 2]);
    if (high >= 0 && low >= 0) {
      *width = 3;
      *escaped = true;
      return static_cast<char>(high * 16 + low);
    }
  }
  *width = 1;
  *escaped = false;
  return path[at];
}

void appendLocation(std::string& out, std::string_view target) {
  for (char c : target) {
    // Where char is signed, bytes from 0x80 on are negative and would pass the test below.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kLowerHex[u >> 4]);
      out.push_back(kLowerHex[u & 0xf]);
    }
  }
}

void appendRedirectBody(std::string& out, std::string_view target) {
  out.append("<a href=\"");
  for (char c : target) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  out.append("\">Moved Permanently</a>.\n\n");
}

}  // namespace server
