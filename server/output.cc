#include "server/output.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "server/buffer_pool.h"

namespace server {

void Output::begin(int fd, ConnectionBuffers* buffers) {
  fd_ = fd;
  b_ = buffers;
  failed_ = false;
}

bool Output::hasPending() const {
  return b_->pendingSent < b_->pending.size();
}

void Output::put(std::string_view data) {
  if (failed_) return;
  if (b_->outLen + data.size() <= kWriteBufferSize) {
    data.copy(b_->out + b_->outLen, data.size());
    b_->outLen += data.size();
    return;
  }
  putLarge(data, {});
}

void Output::putLarge(std::string_view data, std::string_view suffix) {
  if (failed_) return;
  iovec iov[3];
  int n = 0;
  if (b_->outLen > 0) iov[n++] = {b_->out, b_->outLen};
  if (!data.empty()) iov[n++] = {const_cast<char*>(data.data()), data.size()};
  if (!suffix.empty()) iov[n++] = {const_cast<char*>(suffix.data()), suffix.size()};
  send(iov, n);
  b_->outLen = 0;
}

void Output::flush() {
  if (failed_ || b_->outLen == 0) return;
  iovec iov = {b_->out, b_->outLen};
  send(&iov, 1);
  b_->outLen = 0;
}

void Output::failNow() {
  failed_ = true;
  b_->pending.clear();
  b_->pendingSent = 0;
}

void Output::send(iovec* iov, int count) {
  if (hasPending()) {
    const SendResult r = sendPending(fd_, *b_);
    if (r == SendResult::kFailed) {
      failNow();
      return;
    }
    if (r == SendResult::kBlocked) {
      appendPending(iov, count);
      return;
    }
  }
  while (count > 0) {
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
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
  if (count > 0) appendPending(iov, count);
}

void Output::appendPending(const iovec* iov, int count) {
  std::string& p = b_->pending;
  if (b_->pendingSent > 0 && b_->pendingSent >= p.size() / 2) {
    p.erase(0, b_->pendingSent);  // keeps the string from growing with what was already sent
    b_->pendingSent = 0;
  }
  for (int i = 0; i < count; ++i)
    p.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  // A handler that streams far more than a slow client reads: wait for the socket rather than
  // hold an unbounded answer in memory. The service's own answers never get here.
  while (p.size() - b_->pendingSent > kMaxPendingOutput) {
    struct pollfd pfd = {fd_, POLLOUT, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) {
      failNow();
      return;
    }
    if (sendPending(fd_, *b_) == SendResult::kFailed) {
      failNow();
      return;
    }
  }
}

SendResult sendPending(int fd, ConnectionBuffers& b) {
  while (b.pendingSent < b.pending.size()) {
    const ssize_t sent = ::send(fd, b.pending.data() + b.pendingSent,
                                b.pending.size() - b.pendingSent, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::kBlocked;
      return SendResult::kFailed;
    }
    b.pendingSent += static_cast<size_t>(sent);
  }
  b.pending.clear();
  b.pendingSent = 0;
  return SendResult::kDone;
}

}  // namespace server
