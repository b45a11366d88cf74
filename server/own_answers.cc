/*
 * Writes the server's own answers: a rejection as raw bytes into Output, the others as settings on
 * a Response.
 */
#include "server/own_answers.h"

#include "server/output.h"
#include "server/response.h"

namespace server {

// Does not flush: what still fits the staging buffer waits there for the caller's flush.
void putRejection(Output& out, RejectReason reason, ConnectionLine connection) {
  const Rejection r = rejectionOf(reason);
  if (r.statusLine.empty()) return;
  out.put(r.statusLine);
  out.put("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  out.put(connectionLineText(connection));
  // This blank line ends the head, so a non-empty connection line must bring its own CRLF.
  out.put("\r\n");
  out.put(r.body);
}

void startOwnAnswer(Response& response, OwnAnswer own) {
  switch (own) {
    case OwnAnswer::kExpectationFailed:
      response.setStatus(417);
      break;
    case OwnAnswer::kOptions:
      // Its own line, so it stands before the Date line the server adds.
      response.setHeader("Content-Length", "0");
      break;
    case OwnAnswer::kAsteriskRejected:
      response.setStatus(400);
      break;
    case OwnAnswer::kNone:
      break;
  }
}

}  // namespace server
