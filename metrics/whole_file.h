#pragma once

// Reads a small kernel statistics file whole: one open, reads until the end into a buffer
// owned by the calling thread, one close. No stdio, no lock, nothing kept between calls but the
// buffer's memory.
//
// The files of "/proc" and the control-group tree have no size before they are read, so the
// buffer starts at 16 KiB, which holds every such file in one read (a read that leaves room is
// the end, as these files fill a read as far as they can), and doubles while the file fills it. A
// file longer than kMaxWholeFileBytes is refused with an error rather than cut: a statistics file
// that large is not one the parsers should trust, and a cut one would parse as if whole.
//
// Safe from any thread; each thread has its own buffer.

#include <cstddef>
#include <string>
#include <string_view>

namespace metrics {

inline constexpr size_t kMaxWholeFileBytes = size_t{1} << 20;

struct WholeFile {
  // The bytes read. Valid until the calling thread's next readWholeFile. On failure, whatever was
  // read before the failure (as a rule nothing).
  std::string_view content;
  // Empty on success; otherwise why the file could not be read, such as "No such file or
  // directory" (open failed), "read failed: Is a directory" or "larger than 1048576 bytes".
  std::string error;

  [[nodiscard]] bool ok() const { return error.empty(); }
};

// `path` must not hold a NUL byte (one that does fails as a missing file would).
[[nodiscard]] WholeFile readWholeFile(const std::string& path);

}  // namespace metrics
