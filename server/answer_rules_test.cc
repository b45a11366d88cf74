/*
 * Checks how a request head, the outcome of its body and the shape of the answer turn into
 * framing, a Connection line and the connection's fate. Requests start as raw header text that
 * factsFor parses, so a change in the parser can fail these tests as well as one in the rules.
 * Body outcomes and answer shapes are given by hand, since no socket or handler takes part. The
 * name overloads turn the resulting enums into the words the tables use.
 */
#include "server/answer_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "server/request_parser.h"

namespace server {
namespace {

// The facts of a real request head, so that the table reads as what clients send.
RequestFacts factsFor(const std::string& head) {
  RequestParser parser;
  parser.reset(false);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return one. A head has to end with its blank line to reach kDone.
  EXPECT_EQ(parser.parse(head.data(), head.size()), ParseStatus::kDone) << head;
  return factsOf(parser.head());
}

// The enumerators' names, in declaration order, so that a failing row prints readably.
const char* name(Framing f) {
  // Indexed by the enumerator's value: a new Framing needs its word at the same position here, or
  // the lookup shifts or runs past the array. The two overloads below work the same way.
  constexpr const char* kNames[] = {"length", "chunked", "until-close", "none"};
  return kNames[static_cast<int>(f)];
}
const char* name(ConnectionLine c) {
  constexpr const char* kNames[] = {"-", "close", "keep-alive"};
  return kNames[static_cast<int>(c)];
}
const char* name(AfterAnswer a) {
  constexpr const char* kNames[] = {"keep", "close", "linger"};
  return kNames[static_cast<int>(a)];
}

// Fields in order: status, lengthGiven, complete, empty. Being complete without its own length,
// this shape makes planAnswer add a Content-Length line.
constexpr AnswerShape kSmall{200, false, true, false};      // a body that fitted the buffer
constexpr AnswerShape kStreamed{200, false, false, false};  // the head went out before the end
// Complete and empty: a GET gets an added length, but a HEAD gets none, since the handler may just
// have skipped writing.
constexpr AnswerShape kEmpty{200, false, true, true};
constexpr AnswerShape kOwnEmpty{200, true, true, true};  // OPTIONS: its own Content-Length: 0

TEST(AnswerRules, decideFramingConnectionLineAndFate) {
  struct Row {
    const char* name;
    std::string head;
    // Stated by the row, not derived from its head, so the two must be paired sensibly: kUnread
    // belongs with a declared body that readsBodyBeforeAnswer would leave alone.
    BodyOutcome body;
    AnswerShape shape;
    const char* framing;
    const char* connection;
    const char* after;
    // Left out by the rows whose Connection line, if there is one, goes in the usual place; only
    // the 417 and the "*" refusals over 1.1 set it.
    bool amongLines = false;
  };
  // Starts with the space after the target and stops before the blank line, so a row can add
  // headers and must then close the head with its own CRLF.
  const std::string h11 = " HTTP/1.1\r\nHost: x\r\n";
  // Puts framingInDoubt into the facts. Over 1.1 the answer then says close; over 1.0 the
  // connection closes without a line, even if keep-alive was asked for.
  const std::string twoFramings = "Content-Length: 42\r\nTransfer-Encoding: chunked\r\n";
  // Two pairs of 1.0 keep-alive rows are easy to confuse. With kStreamed, a GET has a body of
  // unknown length, so its framing is until-close and the connection ends; a HEAD sends no body,
  // its framing is none and the connection stays. With an unfinished body, kTooLarge changes the
  // line to close, while kBroken leaves keep-alive in place; both linger.
  const Row rows[] = {
      {"1.1 keeps", "GET /" + h11 + "\r\n", BodyOutcome::kFine, kSmall, "length", "-", "keep"},
      {"1.1 streams in chunks", "GET /" + h11 + "\r\n", BodyOutcome::kFine, kStreamed, "chunked",
       "-", "keep"},
      {"1.1 asked to close", "GET /" + h11 + "Connection: close\r\n\r\n", BodyOutcome::kFine,
       kSmall, "length", "close", "close"},
      {"close among other tokens", "GET /" + h11 + "Connection: Upgrade, CLOSE\r\n\r\n",
       BodyOutcome::kFine, kSmall, "length", "close", "close"},
      {"1.0 closes without a word", "GET / HTTP/1.0\r\n\r\n", BodyOutcome::kFine, kSmall, "length",
       "-", "close"},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", BodyOutcome::kFine,
       kSmall, "length", "keep-alive", "keep"},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       BodyOutcome::kFine, kSmall, "length", "-", "close"},
      {"1.0 keep-alive with no known length ends with the connection",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", BodyOutcome::kFine, kStreamed,
       "until-close", "-", "close"},
      {"1.0 keep-alive HEAD of a streamed body",
       "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", BodyOutcome::kFine, kStreamed, "none",
       "keep-alive", "keep"},
      {"HEAD with a known length", "HEAD /" + h11 + "\r\n", BodyOutcome::kFine, kSmall, "length",
       "-", "keep"},
      {"HEAD with nothing written says no length", "HEAD /" + h11 + "\r\n", BodyOutcome::kFine,
       kEmpty, "none", "-", "keep"},
      {"304 has no body", "GET /" + h11 + "\r\n", BodyOutcome::kFine,
       AnswerShape{304, false, true, true}, "none", "-", "keep"},
      {"a body too large to drop", "POST /" + h11 + "Content-Length: 300000\r\n\r\n",
       BodyOutcome::kTooLarge, kSmall, "length", "close", "linger"},
      {"1.0 keep-alive is told to stop sending",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n",
       BodyOutcome::kTooLarge, kSmall, "length", "close", "linger"},
      {"a broken chunked body", "POST /" + h11 + "Transfer-Encoding: chunked\r\n\r\n",
       BodyOutcome::kBroken, kSmall, "length", "close", "linger"},
      {"1.0 keep-alive body cut short keeps its line but closes",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 9\r\n\r\n",
       BodyOutcome::kBroken, kSmall, "length", "keep-alive", "linger"},
      {"a body left unread lingers",
       "POST /" + h11 + "Connection: close\r\nContent-Length: 9\r\n\r\n", BodyOutcome::kUnread,
       kSmall, "length", "close", "linger"},
      {"100-continue is never sent: the body stays unread",
       "POST /" + h11 + "Expect: 100-continue\r\nContent-Length: 9\r\n\r\n", BodyOutcome::kUnread,
       kSmall, "length", "close", "linger"},
      {"two framings: answered, then closed", "POST /" + h11 + twoFramings + "\r\n",
       BodyOutcome::kUnread, kSmall, "length", "close", "linger"},
      {"1.0 keep-alive with a Transfer-Encoding closes without a word",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\n" + twoFramings + "\r\n", BodyOutcome::kUnread,
       kSmall, "length", "-", "linger"},
      {"1.0 keep-alive with a Transfer-Encoding and no body",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: x\r\n\r\n",
       BodyOutcome::kFine, kSmall, "length", "-", "close"},
      {"OPTIONS * with two framings", "OPTIONS *" + h11 + twoFramings + "\r\n", BodyOutcome::kFine,
       kOwnEmpty, "length", "close", "close"},
      {"417", "GET /" + h11 + "Expect: foo\r\n\r\n", BodyOutcome::kFine, kEmpty, "length", "close",
       "close", true},
      {"OPTIONS *", "OPTIONS *" + h11 + "\r\n", BodyOutcome::kFine, kOwnEmpty, "length", "-",
       "keep"},
      {"OPTIONS * asked to close", "OPTIONS *" + h11 + "Connection: close\r\n\r\n",
       BodyOutcome::kFine, kOwnEmpty, "length", "close", "close"},
      {"OPTIONS * with a body too large", "OPTIONS *" + h11 + "Content-Length: 266240\r\n\r\n",
       BodyOutcome::kTooLarge, kOwnEmpty, "length", "close", "linger"},
      {"OPTIONS * with a chunked body too large",
       "OPTIONS *" + h11 + "Transfer-Encoding: chunked\r\n\r\n", BodyOutcome::kTooLarge, kOwnEmpty,
       "length", "close", "linger"},
      {"OPTIONS * 1.0 keep-alive with a body too large",
       "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n",
       BodyOutcome::kTooLarge, kOwnEmpty, "length", "close", "linger"},
      {"OPTIONS * 1.0 with a body too large closes without a word",
       "OPTIONS * HTTP/1.0\r\nContent-Length: 300000\r\n\r\n", BodyOutcome::kTooLarge, kOwnEmpty,
       "length", "-", "linger"},
      {"* with another method over 1.1", "GET *" + h11 + "\r\n", BodyOutcome::kFine, kEmpty,
       "length", "close", "close", true},
      {"* with another method over 1.0 keep-alive",
       "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", BodyOutcome::kFine, kEmpty, "length",
       "-", "close"},
      {"the HTTP/2 preface counts as 1.1", "PRI * HTTP/2.0\r\n\r\n", BodyOutcome::kFine, kEmpty,
       "length", "close", "close", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AnswerPlan p = planAnswer(factsFor(row.head), row.body, row.shape);
    // Compared as C strings: EXPECT_EQ on const char* would compare the pointers.
    EXPECT_STREQ(name(p.framing), row.framing);
    EXPECT_STREQ(name(p.connection), row.connection);
    EXPECT_STREQ(name(p.after), row.after);
    EXPECT_EQ(p.connectionAmongLines, row.amongLines);
  }
}

TEST(AnswerRules, rejectionsCloseAndAnOversizedHeadLingers) {
  struct Row {
    RejectReason reason;
    const char* after;
  };
  // Only the oversized head lingers, because its client may still be sending; the other reasons
  // share one path through planReject.
  const Row rows[] = {
      {RejectReason::kHeadTooLarge, "linger"},
      {RejectReason::kUnsupportedTransferEncoding, "close"},
      {RejectReason::kMissingHost, "close"},
      {RejectReason::kMalformedHost, "close"},
      {RejectReason::kInvalidHeaderName, "close"},
      {RejectReason::kInvalidHeaderValue, "close"},
      {RejectReason::kUnsupportedVersion, "close"},
      {RejectReason::kBadRequest, "close"},
  };
  for (const Row& row : rows) {
    // RejectReason has no name overload here, so a failing row is identified by its number.
    SCOPED_TRACE(static_cast<int>(row.reason));
    const RejectPlan p = planReject(row.reason);
    EXPECT_STREQ(name(p.connection), "close");
    EXPECT_STREQ(name(p.after), row.after);
  }
}

TEST(AnswerRules, printTheVersionAndLengthTheClientCanRead) {
  // A HEAD answer still states the length its body would have: kSmall is complete and not empty,
  // so addsLength is true while sendsBody is false.
  const AnswerPlan head10 =
      planAnswer(factsFor("HEAD / HTTP/1.0\r\n\r\n"), BodyOutcome::kFine, kSmall);
  EXPECT_EQ(head10.version, "HTTP/1.0");
  EXPECT_TRUE(head10.addsLength);
  EXPECT_FALSE(head10.sendsBody);
  // The facts hold only whether the version is 1.1 or above, so a 1.2 request is answered as
  // HTTP/1.1.
  const AnswerPlan own =
      planAnswer(factsFor("OPTIONS * HTTP/1.2\r\nHost: x\r\n\r\n"), BodyOutcome::kFine, kOwnEmpty);
  EXPECT_EQ(own.version, "HTTP/1.1");
  EXPECT_FALSE(own.addsLength);  // it carries its own
  // The shape is complete, yet status 204 rules out a body, and that alone turns off both the
  // added length and the body bytes.
  const AnswerPlan noContent = planAnswer(factsFor("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                                          BodyOutcome::kFine, AnswerShape{204, false, true, true});
  EXPECT_FALSE(noContent.addsLength);
  EXPECT_FALSE(noContent.sendsBody);
}

TEST(AnswerRules, readTheBodyFirstOnlyWhenTheConnectionIsKept) {
  struct Row {
    const char* name;
    std::string head;
    bool readsFirst;
  };
  // The order of checks in readsBodyBeforeAnswer decides the mixed rows. The 417 is tested first,
  // so its body stays unread; OPTIONS comes next, ahead of close, 100-continue and doubtful
  // framing, so its body is read even then. A row without a body yields false although its
  // connection is kept, as there is nothing to drop.
  const Row rows[] = {
      {"no body", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"1.1 body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", true},
      {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"asked to close",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\n", false},
      {"1.0", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n", false},
      {"1.0 keep-alive", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\n",
       true},
      {"waits for 100-continue",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false},
      {"417", "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nContent-Length: 3\r\n\r\n", false},
      {"OPTIONS * reads its body even when closing",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\n", true},
      {"* with another method", "POST * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", false},
      {"two framings",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       false},
      {"1.0 keep-alive with a Transfer-Encoding",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\n",
       false},
      {"OPTIONS * with two framings reads its body",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Needs only the facts: the choice is made before a body outcome or an answer shape exists.
    EXPECT_EQ(readsBodyBeforeAnswer(factsFor(row.head)), row.readsFirst);
  }
}

}  // namespace
}  // namespace server
