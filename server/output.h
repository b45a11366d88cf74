#pragma once

// A connection's output path: bytes are staged in its 4,096-byte write buffer and handed to the
// socket with one sendmsg when the buffer is full or the answer is complete; a large piece goes
// out in the same sendmsg as the staged bytes, straight from the caller's memory. What the socket
// cannot take yet is copied to the connection's pending output and sent on the next EPOLLOUT.
// Every send uses MSG_NOSIGNAL, so a vanished client never raises SIGPIPE.
//
// Used by the connection's loop thread only.

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

namespace server {

struct ConnectionBuffers;

// Pending output past this size makes the writer wait for the socket (poll) before it takes more:
// a bound on the memory one connection can pin while its handler streams to a slow client.
inline constexpr size_t kMaxPendingOutput = 4 * 1024 * 1024;

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void begin(int fd, ConnectionBuffers* buffers);

  // Stages a copy of `data`; when it does not fit, sends the staged bytes and `data` together.
  void put(std::string_view data);
  // Sends the staged bytes, `data` and `suffix` in one sendmsg without copying `data`.
  void putLarge(std::string_view data, std::string_view suffix);
  // Hands everything staged to the socket (or to the pending output).
  void flush();

  // A send failed: the client is gone. Later output is dropped.
  [[nodiscard]] bool failed() const { return failed_; }
  // Some output waits for the socket to take it.
  [[nodiscard]] bool hasPending() const;

 private:
  void send(iovec* iov, int count);
  void appendPending(const iovec* iov, int count);
  void failNow();

  int fd_ = -1;
  ConnectionBuffers* b_ = nullptr;
  bool failed_ = false;
};

enum class SendResult { kDone, kBlocked, kFailed };

// Sends as much pending output as the socket takes without blocking. kDone: nothing is pending.
[[nodiscard]] SendResult sendPending(int fd, ConnectionBuffers& buffers);

}  // namespace server
