#include "server/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/http.h"
#include "server/path.h"

namespace server {
namespace {

// Requests served back to back on one connection before the others of the loop get their turn.
constexpr int kRequestsPerTurn = 16;
// A declared body of at least this many bytes, or a chunked body with more, is not dropped.
constexpr uint64_t kMaxDiscardBytes = 256 * 1024;
// The general OPTIONS answer reads at most this much of a body.
constexpr uint64_t kMaxOptionsBody = 4096;
// Reads of a lingering connection's input per turn.
constexpr int kLingerReadsPerTurn = 16;
// Idle buffer sets a loop keeps for reuse.
constexpr size_t kMaxPooledBufferSets = 64;

// An idle keep-alive connection holds its record and nothing else.
static_assert(sizeof(Connection) <= 128, "the connection record must stay small");

bool isHttp11(const Request& r) {
  return r.versionMajor > 1 || (r.versionMajor == 1 && r.versionMinor >= 1);
}

}  // namespace

ConnectionHandler::ConnectionHandler(const Router& router, ConnectionHooks& hooks)
    : router_(router), hooks_(hooks), pool_(kMaxPooledBufferSets), response_(date_) {}

void ConnectionHandler::acquireBuffers(Connection& c) {
  c.buffers = pool_.acquire();
  c.buffers->parser.reset(c.lastWasPost);
  c.buffers->parserAfterPost = c.lastWasPost;
}

void ConnectionHandler::releaseBuffers(Connection& c) {
  if (c.buffers != nullptr) {
    pool_.release(c.buffers);
    c.buffers = nullptr;
  }
}

void ConnectionHandler::onEvent(Connection& c, uint32_t events) {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c.readable = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0) c.peerShut = true;
  // Input that arrives while an answer is still going out waits until the answer is out.
  if (c.state == ConnectionState::kWriting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
    return;
  }
  drive(c);
}

void ConnectionHandler::resume(Connection& c) {
  drive(c);
}

void ConnectionHandler::drive(Connection& c) {
  int budget = kRequestsPerTurn;
  for (;;) {
    Step step = Step::kWait;
    switch (c.state) {
      case ConnectionState::kReading:
        step = readHead(c, &budget);
        break;
      case ConnectionState::kDraining:
        step = drainBody(c);
        break;
      case ConnectionState::kWriting:
        switch (sendPending(c.fd, *c.buffers)) {
          case SendResult::kBlocked:
            return;
          case SendResult::kFailed:
            hooks_.closeConnection(c);
            return;
          case SendResult::kDone:
            step = afterAnswer(c);
            break;
        }
        break;
      case ConnectionState::kLingering:
        step = dropInput(c);
        break;
    }
    if (step != Step::kContinue) return;
  }
}

ConnectionHandler::ReadResult ConnectionHandler::readMore(Connection& c) {
  if (!c.readable) return ReadResult::kWouldBlock;
  if (c.buffers == nullptr) acquireBuffers(c);
  ConnectionBuffers* b = c.buffers;
  const size_t ask = b->readCap - b->readEnd;
  for (;;) {
    const ssize_t n = ::recv(c.fd, b->read + b->readEnd, ask, 0);
    if (n > 0) {
      b->readEnd += static_cast<size_t>(n);
      // A short read emptied the socket: the next bytes bring a new edge. After the peer's FIN
      // no edge comes, so reading goes on until recv reports the end.
      if (static_cast<size_t>(n) < ask && !c.peerShut) c.readable = false;
      return ReadResult::kRead;
    }
    if (n == 0) {
      c.readable = false;
      c.peerShut = true;
      return ReadResult::kEnd;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.readable = false;
      return ReadResult::kWouldBlock;
    }
    hooks_.closeConnection(c);
    return ReadResult::kGone;
  }
}

ConnectionHandler::Step ConnectionHandler::readHead(Connection& c, int* budget) {
  ConnectionBuffers* b = c.buffers;
  if (b != nullptr && b->unread() == 0) b->readStart = b->readEnd = 0;
  if (b != nullptr && b->unread() > 0) {
    if (*budget <= 0) {
      hooks_.deferConnection(c);
      return Step::kWait;
    }
    switch (b->parser.parse(b->read + b->readStart, b->unread())) {
      case ParseStatus::kDone:
        --*budget;
        return startRequest(c);
      case ParseStatus::kBad:
        return reject(c, b->parser.reason());
      case ParseStatus::kPartial:
        break;
    }
    if (b->unread() >= kMaxHeadBytes) return reject(c, RejectReason::kHeadTooLarge);
    if (b->readEnd == b->readCap) {
      // The parser keeps only offsets into the head, so the bytes may move.
      if (b->readStart > 0) {
        b->compactRead();
      } else {
        b->growRead(std::min(b->readCap * 2, kMaxHeadBytes));
      }
    }
  }
  switch (readMore(c)) {
    case ReadResult::kRead:
      return Step::kContinue;
    case ReadResult::kWouldBlock:
      if (c.buffers != nullptr && c.buffers->unread() == 0) releaseBuffers(c);  // idle
      return Step::kWait;
    case ReadResult::kEnd:
      hooks_.closeConnection(c);  // closed before a complete head: no answer
      return Step::kGone;
    case ReadResult::kGone:
      return Step::kGone;
  }
  return Step::kWait;
}

ConnectionHandler::Step ConnectionHandler::startRequest(Connection& c) {
  ConnectionBuffers* b = c.buffers;
  const RequestHead& h = b->parser.head();
  const Request& r = h.request;
  c.lastWasPost = r.method == "POST";
  c.bodyOutcome = BodyOutcome::kFine;
  c.bodyRead = !h.hasBody;
  b->bodyAt = b->readStart + h.headLength;
  if (!h.hasBody || h.expectationFailed) return dispatch(c);

  // A body that no handler reads is dropped before the handler runs when the connection is to
  // stay open, so that the answer, which must not go out before the body is gone, can be sent
  // the moment the handler returns. The general OPTIONS answer reads its body in any case.
  const bool http11 = isHttp11(r);
  const bool options = h.asteriskTarget && r.method == "OPTIONS";
  const bool closes = h.connectionClose || (!http11 && !h.connectionKeepAlive) ||
                      h.expectContinue || h.asteriskTarget;
  if (!options && closes) return dispatch(c);

  c.drainChunked = h.chunked;
  if (h.chunked) {
    // The general OPTIONS answer reads up to 4,096 bytes itself; what it leaves falls under the
    // same rule as any body nobody reads.
    b->chunks = ChunkedDiscarder(options ? kMaxOptionsBody + kMaxDiscardBytes : kMaxDiscardBytes);
  } else {
    const uint64_t readByAnswer = options ? std::min(h.contentLength, kMaxOptionsBody) : 0;
    if (h.contentLength - readByAnswer >= kMaxDiscardBytes) {
      c.bodyOutcome = BodyOutcome::kTooLarge;
      return dispatch(c);
    }
    c.bodyLeft = h.contentLength;
  }
  if (options && h.expectContinue) {
    // This answer reads the body, so the client that waits for the interim answer gets it.
    rawOut_.begin(c.fd, b);
    rawOut_.put("HTTP/1.1 100 Continue\r\n\r\n");
    rawOut_.flush();
    if (rawOut_.failed()) {
      hooks_.closeConnection(c);
      return Step::kGone;
    }
  }
  c.state = ConnectionState::kDraining;
  return Step::kContinue;
}

ConnectionHandler::Step ConnectionHandler::drainBody(Connection& c) {
  ConnectionBuffers* b = c.buffers;
  for (;;) {
    const size_t avail = b->readEnd - b->bodyAt;
    bool done = false;
    if (c.drainChunked) {
      size_t used = 0;
      switch (b->chunks.feed(b->read + b->bodyAt, avail, &used)) {
        case ChunkedDiscarder::Status::kNeedMore:
          break;
        case ChunkedDiscarder::Status::kDone:
          done = true;
          c.bodyRead = true;
          break;
        case ChunkedDiscarder::Status::kTooLarge:
          done = true;
          c.bodyOutcome = BodyOutcome::kTooLarge;
          break;
        case ChunkedDiscarder::Status::kBad:
          done = true;
          c.bodyOutcome = BodyOutcome::kBroken;
          break;
      }
      b->bodyAt += std::min(used, avail);
    } else {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(avail, c.bodyLeft));
      b->bodyAt += take;
      c.bodyLeft -= take;
      if (c.bodyLeft == 0) {
        done = true;
        c.bodyRead = true;
      }
    }
    if (done) return dispatch(c);

    // Everything buffered after the head is used up: read on into the space after the head,
    // which stays where it is because the request's views point into it.
    const size_t headEnd = b->readStart + b->parser.head().headLength;
    const size_t rest = b->readEnd - b->bodyAt;
    if (rest > 0 && b->bodyAt != headEnd)
      std::memmove(b->read + headEnd, b->read + b->bodyAt, rest);
    b->bodyAt = headEnd;
    b->readEnd = headEnd + rest;
    if (b->readEnd == b->readCap) {
      // The head fills the buffer. Growing moves it, so the head is parsed again in place.
      b->growRead(b->readCap + kReadBufferSize);
      b->parser.reset(b->parserAfterPost);
      if (b->parser.parse(b->read + b->readStart, b->unread()) != ParseStatus::kDone) {
        hooks_.closeConnection(c);
        return Step::kGone;
      }
    }
    switch (readMore(c)) {
      case ReadResult::kRead:
        continue;
      case ReadResult::kWouldBlock:
        return Step::kWait;
      case ReadResult::kEnd:
        c.bodyOutcome = BodyOutcome::kBroken;  // less than declared: answered, then closed
        return dispatch(c);
      case ReadResult::kGone:
        return Step::kGone;
    }
  }
}

ConnectionHandler::Step ConnectionHandler::dispatch(Connection& c) {
  ConnectionBuffers* b = c.buffers;
  const RequestHead& h = b->parser.head();
  const Request& r = h.request;
  const bool http11 = isHttp11(r);
  const bool options = h.asteriskTarget && r.method == "OPTIONS";

  AnswerContext a;
  a.head = r.method == "HEAD";
  a.http11 = http11;
  a.keepAlive10 = !http11 && h.connectionKeepAlive && !h.connectionClose;
  a.wantsClose = h.connectionClose || (!http11 && !h.connectionKeepAlive);
  a.expectUnread = h.expectContinue && h.hasBody && !c.bodyRead;
  // The OPTIONS answer itself read its body; one too large is answered with its own
  // Connection: close below rather than by the rule for bodies nobody read.
  a.body = options && c.bodyOutcome == BodyOutcome::kTooLarge ? BodyOutcome::kFine : c.bodyOutcome;
  if (h.asteriskTarget && !options) {
    // "*" with any other method always ends the connection; only 1.1 and above are told so.
    a.keepAlive10 = false;
    a.wantsClose = true;
  }
  response_.begin(c.fd, b, a);

  if (h.expectationFailed) {
    response_.setHeader("Connection", "close");
    response_.setStatus(417);
  } else if (options) {
    response_.setHeader("Content-Length", "0");
    if (c.bodyOutcome == BodyOutcome::kTooLarge) response_.setHeader("Connection", "close");
  } else if (h.asteriskTarget) {
    if (http11) response_.setHeader("Connection", "close");
    response_.setStatus(400);
  } else {
    try {
      route(h);
    } catch (...) {
      // Handlers are wrapped to catch their own failures; one that escapes ends the connection
      // without an answer rather than the process.
      hooks_.closeConnection(c);
      return Step::kGone;
    }
  }
  response_.finish();
  return afterResponse(c, response_.closesConnection(), response_.sendFailed());
}

void ConnectionHandler::route(const RequestHead& h) {
  const Request& r = h.request;
  // CONNECT names an authority, not a path: it is neither cleaned nor redirected, and with the
  // routes all being paths it finds none.
  if (r.method != "CONNECT" && !isCleanPath(r.path)) {
    target_ = cleanPath(r.path);
    if (!r.query.empty()) {
      target_ += '?';
      target_.append(r.query);
    }
    location_.clear();
    appendLocation(location_, target_);
    response_.setHeader("Location", location_);
    const bool get = r.method == "GET";
    if (get || r.method == "HEAD") {
      response_.setHeader("Content-Type", "text/html; charset=utf-8");
    }
    response_.setStatus(301);
    if (get) {
      redirectBody_.clear();
      appendRedirectBody(redirectBody_, target_);
      response_.write(redirectBody_);
    }
    return;
  }
  const RequestHandler* handler = router_.find(r.path);
  if (handler == nullptr) {
    response_.setHeader("Content-Type", "text/plain; charset=utf-8");
    response_.setHeader("X-Content-Type-Options", "nosniff");
    response_.setStatus(404);
    response_.write("404 page not found\n");
    return;
  }
  (*handler)(response_, r);
}

ConnectionHandler::Step ConnectionHandler::afterResponse(Connection& c, bool closing,
                                                         bool sendFailed) {
  if (sendFailed) {
    hooks_.closeConnection(c);  // the client went away: nothing to tell anyone
    return Step::kGone;
  }
  ConnectionBuffers* b = c.buffers;
  b->readStart = b->bodyAt;  // past the head and whatever of the body was dropped
  if (!closing) {
    c.after = AfterAnswer::kKeep;
  } else {
    // Closing on a body that was not read: the client may still be sending it, and a close with
    // unread input would reset the connection under the answer. Stop sending first and wait.
    c.after = c.bodyRead ? AfterAnswer::kClose : AfterAnswer::kLinger;
  }
  if (b->pendingSent < b->pending.size()) {
    c.state = ConnectionState::kWriting;  // the socket said EAGAIN: EPOLLOUT comes when it drains
    return Step::kWait;
  }
  return afterAnswer(c);
}

ConnectionHandler::Step ConnectionHandler::afterAnswer(Connection& c) {
  switch (c.after) {
    case AfterAnswer::kClose:
      hooks_.closeConnection(c);
      return Step::kGone;
    case AfterAnswer::kLinger:
      ::shutdown(c.fd, SHUT_WR);
      releaseBuffers(c);
      c.state = ConnectionState::kLingering;
      hooks_.lingerConnection(c);
      return dropInput(c);
    case AfterAnswer::kKeep:
      break;
  }
  ConnectionBuffers* b = c.buffers;
  if (b->unread() == 0) b->readStart = b->readEnd = 0;
  b->parser.reset(c.lastWasPost);
  b->parserAfterPost = c.lastWasPost;
  c.state = ConnectionState::kReading;
  return Step::kContinue;
}

ConnectionHandler::Step ConnectionHandler::reject(Connection& c, RejectReason reason) {
  // An oversized head: the client may still be sending it, so stop sending and wait before the
  // close. Every other rejected request closes at once.
  c.after = reason == RejectReason::kHeadTooLarge ? AfterAnswer::kLinger : AfterAnswer::kClose;
  ConnectionBuffers* b = c.buffers;
  rawOut_.begin(c.fd, b);
  rawOut_.put(rejectAnswer(reason));
  rawOut_.flush();
  if (rawOut_.failed()) {
    hooks_.closeConnection(c);
    return Step::kGone;
  }
  if (b->pendingSent < b->pending.size()) {
    c.state = ConnectionState::kWriting;
    return Step::kWait;
  }
  return afterAnswer(c);
}

ConnectionHandler::Step ConnectionHandler::dropInput(Connection& c) {
  for (int i = 0; i < kLingerReadsPerTurn; ++i) {
    const ssize_t n = ::recv(c.fd, drain_, sizeof drain_, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kWait;
    hooks_.closeConnection(c);  // the peer closed or reset: nothing left to wait for
    return Step::kGone;
  }
  hooks_.deferConnection(c);  // a flood: let the other connections have their turn
  return Step::kWait;
}

}  // namespace server
