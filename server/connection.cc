#include "server/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "server/http.h"
#include "server/own_answers.h"
#include "server/socket_calls.h"

namespace server {
namespace {

// Requests served back to back on one connection before the others of the loop get their turn,
// and the time they may take from the start of the second: a client that pipelines costly
// requests (scrapes take a tenth of a millisecond or more) gets two of them per turn, not
// sixteen, so the loop's other connections wait little longer than for cheap ones.
constexpr int kRequestsPerTurn = 16;
constexpr int64_t kTurnNs = 100'000;

// A declared body of at least this many bytes, or a chunked body with more, is not dropped.
constexpr uint64_t kMaxDiscardBytes = 256 * 1024;
// The general OPTIONS answer reads at most this much of a body.
constexpr uint64_t kMaxOptionsBody = 4096;
// Reads of a lingering connection's input per turn.
constexpr int kLingerReadsPerTurn = 16;

// Whether bytes wait in the socket's receive queue; one look, without taking them.
bool hasQueuedInput(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// An idle keep-alive connection holds its record and nothing else.
static_assert(sizeof(Connection) <= 128, "the connection record must stay small");

}  // namespace

LoopConnectionHandler::LoopConnectionHandler(const Router& router, ConnectionHooks& hooks)
    : router_(router), hooks_(hooks), response_(date_, output_) {}

void LoopConnectionHandler::acquireBuffers(Connection& c) {
  c.buffers = pool_.acquire();
  c.buffers->parser.reset(c.afterPost);
}

void LoopConnectionHandler::releaseBuffers(Connection& c) {
  if (c.buffers != nullptr) {
    pool_.release(c.buffers);
    c.buffers = nullptr;
  }
}

void LoopConnectionHandler::onEvent(Connection& c, uint32_t events) {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c.readable = true;
  if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0) c.peerShut = true;
  if ((events & EPOLLPRI) != 0) c.urgent = true;
  // Input that arrives while an answer is still going out waits until the answer is out.
  if (c.state == ConnectionState::kWriting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
    return;
  }
  drive(c);
}

void LoopConnectionHandler::resume(Connection& c) {
  drive(c);
}

bool LoopConnectionHandler::mayStartRequest(Turn& turn) {
  if (turn.requestsLeft <= 0) return false;
  if (turn.requestsLeft == kRequestsPerTurn) return true;  // the first one: no clock read
  const int64_t now = base::monotonicNs();
  if (turn.timedFromNs == 0) {
    turn.timedFromNs = now;
    return true;
  }
  return now - turn.timedFromNs < kTurnNs;
}

void LoopConnectionHandler::drive(Connection& c) {
  Turn turn{.requestsLeft = kRequestsPerTurn};
  for (;;) {
    Step step = Step::kWait;
    switch (c.state) {
      case ConnectionState::kReading:
        step = readHead(c, &turn);
        break;
      case ConnectionState::kDraining:
        step = drainBody(c);
        break;
      case ConnectionState::kWriting:
        switch (c.buffers->pending.sendTo(c.fd)) {
          case SendResult::kBlocked:
            return;
          case SendResult::kFailed:
            hooks_.closeConnection(c);
            return;
          case SendResult::kDone:
            step = onAnswerSent(c);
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

LoopConnectionHandler::ReadResult LoopConnectionHandler::readMore(Connection& c) {
  if (!c.readable) return ReadResult::kWouldBlock;
  if (c.buffers == nullptr) acquireBuffers(c);
  ReadBuffer& in = c.buffers->input;
  const size_t ask = in.writableSize();
  for (;;) {
    const ssize_t n = recvSome(c.fd, in.writable(), ask, 0);
    if (n > 0) {
      in.produced(static_cast<size_t>(n));
      // A short read emptied the socket: the next bytes bring a new edge. After the peer's FIN
      // no edge comes, so reading goes on until recv reports the end. A read also stops short
      // at the mark of urgent data, with the bytes behind it already queued and no edge to come
      // for them, so once the peer has sent any, reading goes on until EAGAIN.
      if (static_cast<size_t>(n) < ask && !c.peerShut && !c.urgent) c.readable = false;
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

LoopConnectionHandler::Step LoopConnectionHandler::readHead(Connection& c, Turn* turn) {
  // The usual kept-alive request: one read brings the whole head, which is parsed and answered
  // from here; whatever the read leaves unparsed is parsed again after the next read.
  for (;;) {
    ConnectionBuffers* b = c.buffers;
    if (b != nullptr && !b->input.isEmpty()) {
      if (!mayStartRequest(*turn)) {
        hooks_.deferConnection(c);
        return Step::kWait;
      }
      const std::string_view text = b->input.readable();
      switch (b->parser.parse(text.data(), text.size())) {
        case ParseStatus::kDone:
          --turn->requestsLeft;
          return startRequest(c);
        case ParseStatus::kBad:
          return reject(c, b->parser.reason());
        case ParseStatus::kPartial:
          break;
      }
      if (text.size() >= kMaxHeadBytes) return reject(c, RejectReason::kHeadTooLarge);
      if (b->input.writableSize() == 0) {
        // The parser keeps only offsets into the head, so the bytes may move.
        if (text.size() < b->input.capacity()) {
          b->input.compact();
        } else {
          b->input.grow(std::min(b->input.capacity() * 2, kMaxHeadBytes));
        }
      }
    }
    switch (readMore(c)) {
      case ReadResult::kRead:
        continue;
      case ReadResult::kWouldBlock:
        if (c.buffers != nullptr && c.buffers->input.isEmpty()) releaseBuffers(c);  // idle
        return Step::kWait;
      case ReadResult::kEnd:
        hooks_.closeConnection(c);  // closed before a complete head: no answer
        return Step::kGone;
      case ReadResult::kGone:
        return Step::kGone;
    }
    return Step::kWait;
  }
}

LoopConnectionHandler::Step LoopConnectionHandler::startRequest(Connection& c) {
  ConnectionBuffers* b = c.buffers;
  const RequestHead& h = b->parser.head();
  const size_t headLength = h.headLength;
  b->request = factsOf(h);
  const RequestFacts& f = b->request;
  c.afterPost = f.post;

  if (!readsBodyBeforeAnswer(f)) {
    // No body, or one that is never read because the connection closes after the answer.
    if (writeAnswer(c, f.hasBody ? BodyOutcome::kUnread : BodyOutcome::kFine, false) ==
        Step::kGone) {
      return Step::kGone;
    }
    b->input.consume(headLength);
    return onAnswerWritten(c);
  }
  return startReadingBody(c);
}

LoopConnectionHandler::Step LoopConnectionHandler::startReadingBody(Connection& c) {
  // The body is read and dropped before the answer goes out, so that the next request can be
  // found after it. The handler runs now, with the head; its answer is held until the body is
  // gone. The general OPTIONS answer is the server's own and waits for the body instead.
  ConnectionBuffers* b = c.buffers;
  const RequestHead& h = b->parser.head();
  const size_t headLength = h.headLength;
  const RequestFacts& f = b->request;
  const bool options = f.own == OwnAnswer::kOptions;
  BodyDrain& d = b->drain;
  d.chunked = h.chunked;
  d.readByAnswer = options;
  if (h.chunked) {
    // The general OPTIONS answer reads up to 4,096 bytes itself; what it leaves falls under the
    // same rule as any body nobody reads.
    d.chunks = ChunkedDiscarder(options ? kMaxOptionsBody + kMaxDiscardBytes : kMaxDiscardBytes);
  } else {
    const uint64_t readByAnswer = options ? std::min(h.contentLength, kMaxOptionsBody) : 0;
    if (h.contentLength - readByAnswer >= kMaxDiscardBytes) {
      if (writeAnswer(c, BodyOutcome::kTooLarge, false) == Step::kGone) return Step::kGone;
      b->input.consume(headLength);
      return onAnswerWritten(c);
    }
    d.left = h.contentLength;
  }
  if (options && f.expectContinue) {
    // This answer reads the body, so the client that waits for the interim answer gets it.
    output_.begin(c.fd, &b->pending);
    output_.put(kContinueAnswer);
    output_.flush();
    if (output_.failed()) {
      hooks_.closeConnection(c);
      return Step::kGone;
    }
  } else if (!options && writeAnswer(c, BodyOutcome::kFine, true) == Step::kGone) {
    return Step::kGone;
  }
  b->input.consume(headLength);
  c.state = ConnectionState::kDraining;
  return Step::kContinue;
}

LoopConnectionHandler::Step LoopConnectionHandler::drainBody(Connection& c) {
  ConnectionBuffers* b = c.buffers;
  BodyDrain& d = b->drain;
  // The interim answer of the general OPTIONS answer may have found the socket full; its client
  // waits for it before sending the body, so it goes out as soon as the socket has room. (Any
  // other pending output here is a held answer, which waits for the body.)
  if (d.readByAnswer && !b->pending.isEmpty() && b->pending.sendTo(c.fd) == SendResult::kFailed) {
    hooks_.closeConnection(c);
    return Step::kGone;
  }
  for (;;) {
    const std::string_view avail = b->input.readable();
    if (d.chunked) {
      size_t used = 0;
      const ChunkedDiscarder::Status status = d.chunks.feed(avail.data(), avail.size(), &used);
      b->input.consume(std::min(used, avail.size()));
      switch (status) {
        case ChunkedDiscarder::Status::kNeedMore:
          break;
        case ChunkedDiscarder::Status::kDone:
          return bodyDone(c, BodyOutcome::kFine);
        case ChunkedDiscarder::Status::kTooLarge:
          return bodyDone(c, BodyOutcome::kTooLarge);
        case ChunkedDiscarder::Status::kBad:
          return bodyDone(c, BodyOutcome::kBroken);
      }
    } else {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(avail.size(), d.left));
      b->input.consume(take);
      d.left -= take;
      if (d.left == 0) return bodyDone(c, BodyOutcome::kFine);
    }
    // Everything buffered is used up, so the whole buffer takes the next read.
    switch (readMore(c)) {
      case ReadResult::kRead:
        continue;
      case ReadResult::kWouldBlock:
        return Step::kWait;
      case ReadResult::kEnd:
        return bodyDone(c, BodyOutcome::kBroken);  // less than declared: answered, then closed
      case ReadResult::kGone:
        return Step::kGone;
    }
  }
}

LoopConnectionHandler::Step LoopConnectionHandler::bodyDone(Connection& c, BodyOutcome outcome) {
  ConnectionBuffers* b = c.buffers;
  if (b->drain.readByAnswer) {
    if (writeAnswer(c, outcome, false) == Step::kGone) return Step::kGone;
    return onAnswerWritten(c);
  }
  c.after = completeHeld(b->held, b->request, outcome, b->pending);
  c.state = ConnectionState::kWriting;  // sent on the next step; EPOLLOUT comes if it blocks
  return Step::kContinue;
}

LoopConnectionHandler::Step LoopConnectionHandler::writeAnswer(Connection& c, BodyOutcome body,
                                                               bool hold) {
  ConnectionBuffers* b = c.buffers;
  const RequestFacts& f = b->request;
  output_.begin(c.fd, &b->pending, hold);
  response_.begin(f, body);
  bool routerAnswer = false;
  if (f.own != OwnAnswer::kNone) {
    startOwnAnswer(response_, f.own);
  } else {
    try {
      const Request& request = b->parser.head().request;
      // Nearly every path is a pattern, which route() would give its handler unchanged.
      const RequestHandler* handler = router_.findPlain(request.path);
      if (handler == nullptr) {
        const Routing routing = route(router_, request, redirect_);
        handler = routing.handler;
        if (handler == nullptr) {
          response_.answer(routing.answer);
          routerAnswer = true;
        }
      }
      if (handler != nullptr) (*handler)(response_, request);
    } catch (...) {
      // Handlers are wrapped to catch their own failures; one that escapes ends the connection
      // without an answer rather than the process.
      hooks_.closeConnection(c);
      return Step::kGone;
    }
  }
  response_.finish();
  if (routerAnswer) redirect_.trim();  // only the router's own answers use its strings
  if (hold) b->held = response_.held();
  return Step::kContinue;
}

LoopConnectionHandler::Step LoopConnectionHandler::onAnswerWritten(Connection& c) {
  if (response_.sendFailed()) {
    hooks_.closeConnection(c);  // the client went away: nothing to tell anyone
    return Step::kGone;
  }
  c.after = response_.after();
  if (!c.buffers->pending.isEmpty()) {
    c.state = ConnectionState::kWriting;  // the socket said EAGAIN: EPOLLOUT comes when it drains
    return Step::kWait;
  }
  return onAnswerSent(c);
}

LoopConnectionHandler::Step LoopConnectionHandler::onAnswerSent(Connection& c) {
  switch (c.after) {
    case AfterAnswer::kClose:
      // Closing a socket that still holds unread input makes the kernel send a reset, which can
      // take the answer's last bytes with it at the client, and a client whose answer ends with
      // the connection gets an error instead of the end. Such a connection lingers instead: the
      // answer ends with the stream's end, and the input is dropped until the close. Only a
      // connection still marked readable is looked at (its last read filled the buffer, or an
      // event or the peer's end came since): one whose last read was short had its socket
      // emptied a moment ago, and what is sent after that races the close with or without a
      // look, which would narrow that window only by the answer's own microseconds.
      if (!c.readable || !hasQueuedInput(c.fd)) {
        hooks_.closeConnection(c);
        return Step::kGone;
      }
      [[fallthrough]];
    case AfterAnswer::kLinger:
      ::shutdown(c.fd, SHUT_WR);
      releaseBuffers(c);
      c.state = ConnectionState::kLingering;
      hooks_.lingerConnection(c);
      return dropInput(c);
    case AfterAnswer::kKeep:
      break;
  }
  c.state = ConnectionState::kReading;
  if (c.buffers->input.isEmpty() && !c.readable) {
    // Nothing more has come: idle until the next edge, holding only the record. The next read
    // takes a set whose parser starts afresh.
    releaseBuffers(c);
    return Step::kWait;
  }
  c.buffers->parser.reset(c.afterPost);
  return Step::kContinue;
}

LoopConnectionHandler::Step LoopConnectionHandler::reject(Connection& c, RejectReason reason) {
  const RejectPlan plan = planReject(reason);
  c.after = plan.after;
  ConnectionBuffers* b = c.buffers;
  output_.begin(c.fd, &b->pending);
  putRejection(output_, reason, plan.connection);
  output_.flush();
  if (output_.failed()) {
    hooks_.closeConnection(c);
    return Step::kGone;
  }
  if (!b->pending.isEmpty()) {
    c.state = ConnectionState::kWriting;
    return Step::kWait;
  }
  return onAnswerSent(c);
}

LoopConnectionHandler::Step LoopConnectionHandler::dropInput(Connection& c) {
  for (int i = 0; i < kLingerReadsPerTurn; ++i) {
    const ssize_t n = ::recv(c.fd, dropped_, sizeof dropped_, 0);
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
