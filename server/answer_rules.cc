#include "server/answer_rules.h"

#include "server/request_parser.h"

namespace server {

bool readsBodyBeforeAnswer(const RequestFacts& r) {
  // Refused before the body matters: the 417 never reads it.
  if (!r.hasBody || r.own == OwnAnswer::kExpectationFailed) return false;
  // The general OPTIONS answer reads its body itself, whatever becomes of the connection.
  if (r.own == OwnAnswer::kOptions) return true;
  // A client that waits for "100 Continue" is never sent one: it gets its answer and a close.
  if (r.expectContinue) return false;
  // "*" with another method always ends the connection.
  if (r.own == OwnAnswer::kAsteriskRejected) return false;
  // Closed after the answer, asked for or because what follows the body cannot be trusted.
  if (r.askedClose || r.framingInDoubt) return false;
  // HTTP/1.0 keeps a connection only when asked to.
  if (!r.http11 && !r.askedKeepAlive) return false;
  return true;
}

RejectPlan planReject(RejectReason reason) {
  RejectPlan p;
  // Whatever follows a request that failed a test cannot be trusted to begin the next one: every
  // rejection ends its connection, and says so.
  p.connection = ConnectionLine::kClose;
  // An oversized head: the client may still be sending it, so stop sending and wait before the
  // close, lest the close reset the connection under the answer.
  if (reason == RejectReason::kHeadTooLarge) {
    p.after = AfterAnswer::kLinger;
    return p;
  }
  // Any other: closed at once, or after a linger when unread input waits (see kClose).
  p.after = AfterAnswer::kClose;
  return p;
}

AnswerPlan planAnswer(const RequestFacts& r, BodyOutcome body, const AnswerShape& a) {
  AnswerPlan p;
  p.version = r.http11 ? "HTTP/1.1" : "HTTP/1.0";
  const bool bodyAllowed = statusAllowsBody(a.status);
  p.sendsBody = bodyAllowed && !r.head;
  // A length is known only when the whole body sat in the buffer at the handler's return. For
  // HEAD an empty buffer says nothing: the handler may simply have written nothing for HEAD.
  p.addsLength = !a.lengthGiven && a.complete && bodyAllowed && (!r.head || !a.empty);
  if (a.lengthGiven || p.addsLength) {
    p.framing = Framing::kLength;
  } else if (!p.sendsBody) {
    p.framing = Framing::kNone;
  } else {
    p.framing = r.http11 ? Framing::kChunked : Framing::kUntilClose;
  }
  // Closing on a body that was not read to its end: the client may still be sending it.
  const AfterAnswer closing =
      body == BodyOutcome::kFine ? AfterAnswer::kClose : AfterAnswer::kLinger;

  // The server's own refusals say close among their lines: a 417 always, "*" with another method
  // to a client that understands the line. The OPTIONS answer's one line is its length; a body
  // too large to read past gets the added close line of any answer below.
  if (r.own == OwnAnswer::kExpectationFailed ||
      (r.own == OwnAnswer::kAsteriskRejected && r.http11)) {
    p.connection = ConnectionLine::kClose;
    p.connectionAmongLines = true;
    p.after = closing;
    return p;
  }

  // A request whose body a front end may have framed otherwise is never followed by another on
  // its connection: what comes after it could be the rest of its body, smuggled in as a request.
  if (r.http11) {
    // Kept unless the client asked to close or the body left the stream where the next request
    // cannot be found; a closing answer says so.
    if (r.askedClose || r.framingInDoubt || body != BodyOutcome::kFine) {
      p.connection = ConnectionLine::kClose;
      p.after = closing;
      return p;
    }
    p.after = AfterAnswer::kKeep;
    return p;
  }

  // HTTP/1.0 keeps a connection only when asked to, never for "*" with another method nor for a
  // Transfer-Encoding it does not have, and only when the body's end is known; otherwise it
  // closes without saying so.
  const bool keepAlive = r.askedKeepAlive && !r.askedClose && !r.framingInDoubt &&
                         r.own != OwnAnswer::kAsteriskRejected && p.framing != Framing::kUntilClose;
  if (!keepAlive) {
    p.after = closing;
    return p;
  }
  // A body too large to drop: the client must stop sending it, so it is told to close.
  if (body == BodyOutcome::kTooLarge) {
    p.connection = ConnectionLine::kClose;
    p.after = closing;
    return p;
  }
  p.connection = ConnectionLine::kKeepAlive;
  // A body cut short still closes the connection; the line was already promised.
  p.after = body == BodyOutcome::kFine ? AfterAnswer::kKeep : closing;
  return p;
}

}  // namespace server
