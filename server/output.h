#pragma once

// A connection's output path, in two parts with one owner each.
//
// PendingOutput belongs to a connection's buffer set: the bytes its socket has not taken yet.
// It is sent on the next EPOLLOUT, and while any of it is left the connection reads no further
// request, so what one connection holds is its current answer and nothing more.
//
// Output belongs to the loop and serves one answer at a time: bytes are staged in its 4,096-byte
// buffer and handed to the socket with one send when the buffer is full or the answer is
// complete; a large piece goes out in the same sendmsg as the staged bytes, straight from the
// caller's memory. What the socket cannot take yet goes to the connection's PendingOutput: the
// loop never waits for a socket. An answer that is held (begin() with `hold`) is not sent at all
// but kept whole in the PendingOutput, to be sent later. Every send uses MSG_NOSIGNAL, so a
// vanished client never raises SIGPIPE.
//
// Both are used by the owning loop's thread only.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "server/socket_calls.h"

namespace server {

inline constexpr size_t kWriteBufferSize = 4096;

enum class SendResult { kDone, kBlocked, kFailed };

class PendingOutput {
 public:
  PendingOutput() = default;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  [[nodiscard]] bool isEmpty() const { return sent_ == bytes_.size(); }
  // Bytes not sent yet.
  [[nodiscard]] size_t size() const { return bytes_.size() - sent_; }

  void append(const iovec* iov, int count);
  // Replaces `length` unsent bytes at `offset` (counted from the first unsent byte) by `text`.
  void replace(size_t offset, size_t length, std::string_view text);

  // Sends as much as the socket takes without blocking. kDone: nothing is left.
  [[nodiscard]] SendResult sendTo(int fd);

  // Empty; the storage is kept for the next answer unless it grew past kKeptPendingCapacity.
  void clear();

  [[nodiscard]] size_t capacity() const { return bytes_.capacity(); }

  // Storage a buffer set keeps when it goes back to its pool; more is freed.
  static constexpr size_t kKeptPendingCapacity = 16 * 1024;

 private:
  std::string bytes_;
  size_t sent_ = 0;
};

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Starts output to socket `fd`, whose unsent bytes live in `pending`. With `hold`, nothing is
  // sent: every byte goes to `pending`, which must be empty.
  void begin(int fd, PendingOutput* pending, bool hold = false) {
    fd_ = fd;
    pending_ = pending;
    hold_ = hold;
    failed_ = false;
    spilled_ = false;
    written_ = 0;
    stagedLen_ = 0;
  }

  // Room for `n` bytes that are written in place and then handed over with commit(used), used
  // <= n, before any other call. In the staging buffer when they fit, else in a spill that
  // commit() sends like put().
  [[nodiscard]] char* reserve(size_t n);
  void commit(size_t used);

  // Stages a copy of `data`; when it does not fit, sends the staged bytes and `data` together.
  void put(std::string_view data);
  // Sends the staged bytes, `data` and `suffix` in one sendmsg without copying `data`.
  void putLarge(std::string_view data, std::string_view suffix);
  // Hands everything staged to the socket (or to the pending output).
  void flush();
  // put(data), then flush(); with nothing staged or pending, `data` goes out from the caller's
  // memory.
  void putLast(std::string_view data) {
    if (stagedLen_ > 0 || data.empty() || hold_ || failed_ || !pending_->isEmpty()) {
      put(data);
      flush();
      return;
    }
    written_ += data.size();
    // One try first: a small answer to a socket with room goes out whole.
    const ssize_t sent = sendSome(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(data.size())) sendRest(data, sent);
  }

  // Bytes taken since begin(); with `hold`, also the offset in the pending output at which the
  // next byte will stand.
  [[nodiscard]] size_t written() const { return written_; }

  // A send failed: the client is gone. Later output is dropped.
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  void send(iovec* iov, int count);
  // What is left of `data` after one send of it returned `sent`.
  void sendRest(std::string_view data, ssize_t sent);
  void failNow();

  int fd_ = -1;
  PendingOutput* pending_ = nullptr;
  bool hold_ = false;
  bool failed_ = false;
  bool spilled_ = false;
  size_t written_ = 0;
  size_t stagedLen_ = 0;
  std::string spill_;  // a reservation too large for the staging buffer (a very long head)
  char staged_[kWriteBufferSize];
};

}  // namespace server
