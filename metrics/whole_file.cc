#include "metrics/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/errno_text.h"
#include "metrics/number_form.h"

namespace metrics {
namespace {

constexpr size_t kInitialBytes = 16 * 1024;

// Grows, never shrinks: a thread that scraped once keeps the memory for its next scrape.
struct ThreadBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;

  void ensure(size_t bytes) {
    if (capacity >= bytes) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(bytes);
    if (capacity > 0) std::memcpy(bigger.get(), data.get(), capacity);
    data = std::move(bigger);
    capacity = bytes;
  }
};

thread_local ThreadBuffer threadBuffer;

}  // namespace

WholeFile readWholeFile(const std::string& path) {
  WholeFile result;
  if (path.find('\0') != std::string::npos) {
    result.error = base::errnoDescription(ENOENT);
    return result;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.error = base::errnoDescription(errno);
    return result;
  }

  ThreadBuffer& buf = threadBuffer;
  buf.ensure(kInitialBytes);
  size_t length = 0;
  while (true) {
    if (length == buf.capacity) {
      if (buf.capacity > kMaxWholeFileBytes) {
        result.error = "larger than ";
        appendUnsigned(result.error, kMaxWholeFileBytes);
        result.error += " bytes";
        break;
      }
      // One byte past the limit tells a file of exactly the limit from a longer one.
      const size_t next = buf.capacity * 2;
      buf.ensure(next > kMaxWholeFileBytes ? kMaxWholeFileBytes + 1 : next);
    }
    const ssize_t n = ::read(fd, buf.data.get() + length, buf.capacity - length);
    if (n > 0) {
      length += static_cast<size_t>(n);
      // The kernel's statistics files, like regular files, fill a read as far as they can: a
      // read that leaves room is the end, and asking again would only cost a system call.
      if (length < buf.capacity) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    result.error = "read failed: " + base::errnoDescription(errno);
    break;
  }
  ::close(fd);  // read-only: nothing to lose, and a retry after EINTR could close another file
  result.content = std::string_view(buf.data.get(), length);
  return result;
}

}  // namespace metrics
