#pragma once

// One client connection as its event loop sees it: a small record that lives in the loop's
// fd-indexed table, and the state machine that reads its requests, answers them strictly one
// after another and decides whether the connection is used again.
//
// Sockets are registered edge-triggered for input and output once, at adoption, and never
// modified: a connection reads until a short read or EAGAIN and remembers whether the kernel may
// hold more (`readable`), so it can leave bytes unread while an answer is still going out and come
// back to them without another epoll_ctl. Everything here runs on the owning loop's thread.
//
// What one connection may hold: its record; while it reads a head, a read buffer of at most
// twice the bytes it sent (4,096 bytes at first, grown by doubling, never past kMaxHeadBytes);
// and its current answer, pending until the socket takes it. While any of that answer is
// pending the connection's input is not read, so a client that does not read holds one answer
// and nothing more, and the loop goes on serving its other connections. A redirect's answer is
// the longest the server writes itself: about six times the length of the path it redirects.
//
// What one connection may take of its loop's time: a turn of at most 16 requests, ended sooner
// once 100 us have passed since its second request began; then the loop's other connections have
// theirs. A connection closed after an answer while input still waits in its socket lingers
// first (no more sending, input dropped, closed after the linger delay or the client's close), so
// that the close is not a reset that could take the answer's last bytes with it.

#include <cstddef>
#include <cstdint>

#include "base/monotonic_clock.h"
#include "server/answer_rules.h"
#include "server/buffer_pool.h"
#include "server/date_cache.h"
#include "server/intrusive_list.h"
#include "server/output.h"
#include "server/response.h"
#include "server/router.h"

namespace server {

class Router;

enum class ConnectionState : uint8_t {
  kReading,    // waiting for (the rest of) a request head
  kDraining,   // reading past a declared body; its answer, if already written, is held
  kWriting,    // an answer is complete but the socket has not taken all of it
  kLingering,  // no longer sending; input is dropped until the close
};

struct Connection {
  int fd = -1;
  ConnectionState state = ConnectionState::kReading;
  AfterAnswer after = AfterAnswer::kKeep;
  bool readable = false;    // the kernel may hold unread input
  bool peerShut = false;    // the peer's FIN was seen: read on until recv returns 0
  bool urgent = false;      // the peer sent urgent data: read on until EAGAIN (see readMore)
  bool afterPost = false;   // the last request was a POST: stray CR/LF before the next are skipped
  int64_t lingerUntil = 0;  // monotonic nanoseconds
  ConnectionBuffers* buffers = nullptr;  // only while a request is read or answered
  ListLink<Connection> ready;            // on the loop's list of deferred connections
  ListLink<Connection> linger;           // on the loop's list of lingering connections
};

// What the state machine needs from its event loop.
class ConnectionHooks {
 public:
  virtual ~ConnectionHooks() = default;
  // Closes the socket and recycles the record; the connection must not be touched afterwards.
  virtual void closeConnection(Connection& c) = 0;
  // Runs the connection again on the loop's next turn without waiting for an event.
  virtual void deferConnection(Connection& c) = 0;
  // Closes the connection once the linger delay has passed.
  virtual void lingerConnection(Connection& c) = 0;
};

// The state machine of every connection of one event loop, with what the loop's connections
// share because they are served one at a time: the buffer pool, the Date line, the response
// writer and its output, the redirect strings and the buffer lingering input is dropped into.
// One per loop; the loop's thread only.
class LoopConnectionHandler {
 public:
  LoopConnectionHandler(const Router& router, ConnectionHooks& hooks);
  LoopConnectionHandler(const LoopConnectionHandler&) = delete;
  LoopConnectionHandler& operator=(const LoopConnectionHandler&) = delete;

  // The socket reported `events` (EPOLLIN, EPOLLOUT, ...).
  void onEvent(Connection& c, uint32_t events);
  // The loop's turn for a deferred connection.
  void resume(Connection& c);
  // Gives the connection's buffers back to the pool; before it is closed.
  void releaseBuffers(Connection& c);

 private:
  enum class Step { kContinue, kWait, kGone };
  enum class ReadResult { kRead, kWouldBlock, kEnd, kGone };
  // What is left of a connection's turn: a count of requests, and a time from the start of its
  // second request (the clock is read only once a turn holds more than one request).
  struct Turn {
    int requestsLeft;
    int64_t timedFromNs = 0;
  };

  // drive() and readMore() are inlined into each caller: they run on every event and every
  // read, and a call of their own is a share of the kept-alive path that shows.
  [[gnu::always_inline]] inline void drive(Connection& c);
  // Whether the turn may start another request.
  static bool mayStartRequest(Turn& turn);
  Step readHead(Connection& c, Turn* turn);
  // A parsed head: its answer, or for a body read before the answer, startReadingBody().
  // Inlined into readHead, its one caller.
  [[gnu::always_inline]] inline Step startRequest(Connection& c);
  Step startReadingBody(Connection& c);
  Step drainBody(Connection& c);
  Step bodyDone(Connection& c, BodyOutcome outcome);
  // Writes the answer to the current request; with `hold`, into the pending output only.
  Step writeAnswer(Connection& c, BodyOutcome body, bool hold);
  // The answer is complete in the output: wait for the socket to take it, or go on.
  Step onAnswerWritten(Connection& c);
  // The socket took the whole answer: close, linger or read the next request.
  Step onAnswerSent(Connection& c);
  Step reject(Connection& c, RejectReason reason);
  Step dropInput(Connection& c);
  [[gnu::always_inline]] inline ReadResult readMore(Connection& c);
  void acquireBuffers(Connection& c);

  static constexpr size_t kLingerDropBytes = 16 * 1024;  // one read of a lingering connection

  const Router& router_;
  ConnectionHooks& hooks_;
  BufferPool pool_;
  DateCache date_;
  Output output_;
  Response response_;
  RedirectText redirect_;
  char dropped_[kLingerDropBytes];  // input of lingering connections is read here and dropped
};

}  // namespace server
