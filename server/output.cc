#include "server/output.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "server/socket_calls.h"

namespace server {
namespace {

// A spill this large is freed once sent rather than kept for the loop's next long head.
constexpr size_t kKeptSpillCapacity = 64 * 1024;

}  // namespace

void PendingOutput::append(const iovec* iov, int count) {
  if (sent_ > 0 && sent_ >= bytes_.size() / 2) {
    bytes_.erase(0, sent_);  // keeps the string from growing with what was already sent
    sent_ = 0;
  }
  for (int i = 0; i < count; ++i) {
    bytes_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  }
}

void PendingOutput::replace(size_t offset, size_t length, std::string_view text) {
  bytes_.replace(sent_ + offset, length, text);
}

SendResult PendingOutput::sendTo(int fd) {
  while (sent_ < bytes_.size()) {
    const ssize_t n = sendSome(fd, bytes_.data() + sent_, bytes_.size() - sent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::kBlocked;
      return SendResult::kFailed;
    }
    sent_ += static_cast<size_t>(n);
  }
  clear();
  return SendResult::kDone;
}

void PendingOutput::clear() {
  sent_ = 0;
  if (bytes_.capacity() > kKeptPendingCapacity) {
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
}

char* Output::reserve(size_t n) {
  if (stagedLen_ + n <= kWriteBufferSize) {
    spilled_ = false;
    return staged_ + stagedLen_;
  }
  spilled_ = true;
  spill_.resize(n);
  return spill_.data();
}

void Output::commit(size_t used) {
  if (!spilled_) {
    if (!failed_) {
      stagedLen_ += used;
      written_ += used;
    }
    return;
  }
  spilled_ = false;
  put(std::string_view(spill_.data(), used));
  if (spill_.capacity() > kKeptSpillCapacity) std::string().swap(spill_);
}

void Output::put(std::string_view data) {
  if (failed_ || data.empty()) return;
  if (stagedLen_ + data.size() <= kWriteBufferSize) {
    std::memcpy(staged_ + stagedLen_, data.data(), data.size());
    stagedLen_ += data.size();
    written_ += data.size();
    return;
  }
  putLarge(data, {});
}

void Output::putLarge(std::string_view data, std::string_view suffix) {
  if (failed_) return;
  iovec iov[3];
  int n = 0;
  if (stagedLen_ > 0) iov[n++] = {staged_, stagedLen_};
  if (!data.empty()) iov[n++] = {const_cast<char*>(data.data()), data.size()};
  if (!suffix.empty()) iov[n++] = {const_cast<char*>(suffix.data()), suffix.size()};
  written_ += data.size() + suffix.size();
  send(iov, n);
  stagedLen_ = 0;
}

void Output::flush() {
  if (failed_ || stagedLen_ == 0) return;
  iovec iov = {staged_, stagedLen_};
  send(&iov, 1);
  stagedLen_ = 0;
}

void Output::sendRest(std::string_view data, ssize_t sent) {
  // Retried after EINTR, left pending after EAGAIN, failed otherwise, as any output.
  const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
  iovec iov = {const_cast<char*>(data.data()) + done, data.size() - done};
  send(&iov, 1);
}

void Output::failNow() {
  failed_ = true;
  pending_->clear();
}

void Output::send(iovec* iov, int count) {
  if (hold_) {
    pending_->append(iov, count);
    return;
  }
  if (!pending_->isEmpty()) {
    const SendResult r = pending_->sendTo(fd_);
    if (r == SendResult::kFailed) {
      failNow();
      return;
    }
    if (r == SendResult::kBlocked) {
      // The socket is full: what follows waits behind what is already pending. The handler
      // goes on writing, and the connection reads nothing more until all of it is out.
      pending_->append(iov, count);
      return;
    }
  }
  while (count > 0) {
    // A single piece (every small answer) goes through send, which spares the kernel copying
    // and checking a message header and an iovec array on each answer.
    ssize_t sent;
    if (count == 1) {
      sent = sendSome(fd_, iov->iov_base, iov->iov_len, MSG_NOSIGNAL);
    } else {
      struct msghdr msg = {};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      sent = sendMessage(fd_, &msg, MSG_NOSIGNAL);
    }
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      failNow();
      return;
    }
    size_t left = static_cast<size_t>(sent);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  if (count > 0) pending_->append(iov, count);
}

}  // namespace server
