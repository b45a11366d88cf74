#pragma once

// The media type of a response body whose handler named none, guessed from the body's first
// bytes by the standard rules for content of unknown type: HTML tags and the XML declaration
// after leading white space, fixed signatures (PDF, PostScript, byte-order marks, image, audio,
// video, font and archive formats, WebAssembly), then plain text versus binary. Pure; safe from
// any thread; allocates nothing.

#include <cstddef>
#include <string_view>

namespace server {

// At most this many leading bytes are looked at.
inline constexpr size_t kSniffLength = 512;

// The Content-Type value for a body that begins with `data`; "application/octet-stream" when
// nothing matches and the bytes look binary. The result points to static storage.
[[nodiscard]] std::string_view sniffContentType(std::string_view data);

}  // namespace server
