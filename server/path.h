#pragma once

// Paths as the router sees them: cleaning, percent-decoding for matching, and the pieces of the
// 301 answer for an unclean path. Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

// True when cleaning would leave the escaped path unchanged. Allocates nothing; the common case.
[[nodiscard]] bool isCleanPath(std::string_view path);

// The cleaned path: "" becomes "/"; a leading "/" is added; runs of "/" become one; "." segments
// go; ".." removes the segment before it and never climbs above the root; a trailing slash stays
// (the root stays "/").
[[nodiscard]] std::string cleanPath(std::string_view path);
// The same into `out`, replacing what it held and reusing its capacity.
void cleanPathInto(std::string& out, std::string_view path);

// A path byte as matching reads it, at path[at] (at < path.size()): a well-formed "%XX" escape
// is the byte it stands for and sets *width to 3 and *escaped; anything else, a lone or
// malformed '%' included, is itself with width 1.
[[nodiscard]] char decodedByteAt(std::string_view path, size_t at, size_t* width, bool* escaped);

// Appends the Location value for a redirect target: bytes of 0x80 and above as "%xx" lower case.
void appendLocation(std::string& out, std::string_view target);

// Appends the body of a redirect answer to GET: "<a href=\"" + escaped target + "\">Moved
// Permanently</a>.\n\n", with & < > " ' written as &amp; &lt; &gt; &#34; &#39;.
void appendRedirectBody(std::string& out, std::string_view target);

}  // namespace server
