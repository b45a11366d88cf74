#pragma once

// One client connection as its event loop sees it: a small record that lives in the loop's
// fd-indexed table, and the state machine that reads its requests, answers them strictly one
// after another and decides whether the connection is used again.
//
// Sockets are registered edge-triggered for input and output once, at adoption, and never
// modified: a connection reads until a short read or EAGAIN and remembers whether the kernel may
// hold more (`readable`), so it can leave bytes unread while an answer is still going out and come
// back to them without another epoll_ctl. Everything here runs on the owning loop's thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/buffer_pool.h"
#include "server/date_cache.h"
#include "server/output.h"
#include "server/response_writer.h"

namespace server {

class Router;

enum class ConnectionState : uint8_t {
  kReading,    // waiting for (the rest of) a request head
  kDraining,   // dropping a declared request body before the handler runs
  kWriting,    // an answer is complete but the socket has not taken all of it
  kLingering,  // no longer sending; input is dropped until the close
};

// What follows an answer once it is out.
enum class AfterAnswer : uint8_t { kKeep, kClose, kLinger };

struct Connection {
  int fd = -1;
  ConnectionState state = ConnectionState::kReading;
  AfterAnswer after = AfterAnswer::kKeep;
  BodyOutcome bodyOutcome = BodyOutcome::kFine;
  bool readable = false;      // the kernel may hold unread input
  bool peerShut = false;      // the peer's FIN was seen: read on until recv returns 0
  bool lastWasPost = false;   // stray CR/LF before the next request line are skipped
  bool drainChunked = false;  // the body being dropped is chunked (else bodyLeft counts it)
  bool bodyRead = false;      // the declared body was read to its end
  bool onReady = false;
  bool onLinger = false;
  uint64_t bodyLeft = 0;
  int64_t lingerUntil = 0;               // monotonic nanoseconds
  ConnectionBuffers* buffers = nullptr;  // only while a request is read or answered
  Connection* readyPrev = nullptr;
  Connection* readyNext = nullptr;
  Connection* lingerPrev = nullptr;
  Connection* lingerNext = nullptr;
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

class ConnectionHandler {
 public:
  ConnectionHandler(const Router& router, ConnectionHooks& hooks);
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // The socket reported `events` (EPOLLIN, EPOLLOUT, ...).
  void onEvent(Connection& c, uint32_t events);
  // The loop's turn for a deferred connection.
  void resume(Connection& c);
  // Gives the connection's buffers back to the pool; before it is closed.
  void releaseBuffers(Connection& c);

  [[nodiscard]] size_t idleBufferSets() const { return pool_.idleCount(); }

 private:
  enum class Step { kContinue, kWait, kGone };
  enum class ReadResult { kRead, kWouldBlock, kEnd, kGone };

  void drive(Connection& c);
  Step readHead(Connection& c, int* budget);
  Step startRequest(Connection& c);
  Step drainBody(Connection& c);
  Step dispatch(Connection& c);
  void route(const RequestHead& head);
  Step afterResponse(Connection& c, bool closing, bool sendFailed);
  Step afterAnswer(Connection& c);
  Step reject(Connection& c, RejectReason reason);
  Step dropInput(Connection& c);
  ReadResult readMore(Connection& c);
  void acquireBuffers(Connection& c);

  const Router& router_;
  ConnectionHooks& hooks_;
  BufferPool pool_;
  DateCache date_;
  Response response_;
  Output rawOut_;  // for the answers written straight to the connection
  // Redirect answers only; kept so that warm redirects reuse their capacity.
  std::string target_;
  std::string location_;
  std::string redirectBody_;
  char drain_[16 * 1024];  // input of lingering connections is read here and dropped
};

}  // namespace server
