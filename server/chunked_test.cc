#include "server/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace server {
namespace {

using Status = ChunkedDiscarder::Status;
using namespace std::string_literals;

constexpr uint64_t kLimit = 262'144;

const char* name(Status s) {
  switch (s) {
    case Status::kNeedMore:
      return "kNeedMore";
    case Status::kDone:
      return "kDone";
    case Status::kBad:
      return "kBad";
    case Status::kTooLarge:
      return "kTooLarge";
  }
  return "?";
}

struct Result {
  Status status;
  size_t consumed;  // in total
};

// Feeds `input` in pieces of at most `step` bytes (the whole when 0) until a final status.
Result feedAll(std::string_view input, size_t step, uint64_t limit = kLimit) {
  ChunkedDiscarder d(limit);
  size_t at = 0;
  Status status = Status::kNeedMore;
  do {
    const size_t n = step == 0 ? input.size() - at : std::min(step, input.size() - at);
    size_t used = 0;
    status = d.feed(input.data() + at, n, &used);
    EXPECT_LE(used, n);
    at += used;
    if (status == Status::kNeedMore) {
      EXPECT_EQ(used, n);
    }
  } while (status == Status::kNeedMore && at < input.size());
  return {status, at};
}

struct Case {
  const char* name;
  std::string input;
  Status status;
  size_t consumed;  // for kDone: the body's length, the rest is the next request
};

const std::string kNext = "GET / HTTP/1.1\r\n\r\n";

TEST(ChunkedDiscarder, readsFramingAndStopsAtTheEnd) {
  const Case cases[] = {
      {"empty body", "0\r\n\r\n" + kNext, Status::kDone, 5},
      {"two chunks", "5\r\nhello\r\n1A\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n" + kNext,
       Status::kDone, 47},
      {"upper and lower hex", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", Status::kDone, 35},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", Status::kDone, 20},
      {"extensions", "5;name=val;x=\"q s\"\r\nhello\r\n0;last\r\n\r\n", Status::kDone, 37},
      {"blanks after the size", "5 \t\r\nhello\r\n0 \r\n\r\n", Status::kDone, 18},
      {"blanks before ';'", "5 \t;a=b\r\nhello\r\n0 ;x\r\n\r\n", Status::kDone, 24},
      {"tab in an extension", "5;a=\"b\tc\"\r\nhello\r\n0\r\n\r\n", Status::kDone, 23},
      {"trailer", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY:2\r\n\r\n" + kNext, Status::kDone, 30},
      {"data that looks like framing", "4\r\n0\r\n\r\r\n0\r\n\r\n", Status::kDone, 14},
      {"needs more", "5\r\nhel", Status::kNeedMore, 6},
      {"needs the final CRLF", "0\r\n\r", Status::kNeedMore, 4},
      {"no digits", "\r\nhello\r\n0\r\n\r\n", Status::kBad, 1},
      {"not hex", "5g\r\nhello\r\n0\r\n\r\n", Status::kBad, 2},
      {"sign", "+5\r\nhello\r\n0\r\n\r\n", Status::kBad, 1},
      {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", Status::kBad, 1},
      {"blank inside the size", "5 5\r\n", Status::kBad, 3},
      {"NUL in an extension", std::string("5;a\0b\r\n", 8), Status::kBad, 4},
      {"control byte in an extension", "5;a=\x01\r\n", Status::kBad, 5},
      {"DEL in an extension", "5 ;\x7f\r\n", Status::kBad, 4},
      {"extension without size", ";x\r\n", Status::kBad, 1},
      {"bare LF after size", "5\nhello\r\n0\r\n\r\n", Status::kBad, 2},
      {"CR without LF", "5\rhello", Status::kBad, 3},
      {"data too long", "5\r\nhello!\r\n0\r\n\r\n", Status::kBad, 9},
      {"bare LF after data", "5\r\nhello\n0\r\n\r\n", Status::kBad, 9},
      {"bare LF at the end", "0\r\n\n", Status::kBad, 4},
      {"trailer without colon", "0\r\nX\r\n\r\n", Status::kBad, 5},
      {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", Status::kBad, 10},
      {"trailer with bare LF", "0\r\nX: a\n\r\n", Status::kBad, 8},
      {"trailer value with a tab", "0\r\nX: a\tb\r\n\r\n" + kNext, Status::kDone, 13},
      {"trailer value with 0x80 and above", "0\r\nX: \x80\xff\r\n\r\n", Status::kDone, 12},
      {"NUL in a trailer value", std::string("0\r\nX: a\0b\r\n\r\n", 14), Status::kBad, 8},
      {"control byte in a trailer value", "0\r\nX: \x01\r\n\r\n", Status::kBad, 7},
      {"DEL in a trailer value", "0\r\nX: \x7f\r\n\r\n", Status::kBad, 7},
      {"bare CR in a trailer value", "0\r\nX: a\rb\r\n\r\n", Status::kBad, 9},
      {"blank in a trailer name", "0\r\nX Y: a\r\n\r\n", Status::kBad, 5},
      {"blank before a trailer's colon", "0\r\nX : a\r\n\r\n", Status::kBad, 5},
      {"NUL as a trailer name", std::string("0\r\n\0: a\r\n\r\n", 12), Status::kBad, 4},
      {"separator in a trailer name", "0\r\nX(y): a\r\n\r\n", Status::kBad, 5},
      {"seventeen digits", "00000000000000001\r\n", Status::kBad, 17},
      {"size line too long", "1;" + std::string(4094, 'e') + "\r\n", Status::kBad, 4096},
      {"trailer too long", "0\r\nX:" + std::string(4094, 't') + "\r\n\r\n", Status::kBad, 4100},
      {"chunk over the limit", "40001\r\n", Status::kTooLarge, 7},
      {"huge chunk", "ffffffffffffffff\r\n", Status::kTooLarge, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result whole = feedAll(c.input, 0);
    EXPECT_EQ(name(whole.status), name(c.status));
    EXPECT_EQ(whole.consumed, c.consumed);
    // Byte after byte ends in the same place.
    const Result bytes = feedAll(c.input, 1);
    EXPECT_EQ(name(bytes.status), name(c.status));
    EXPECT_EQ(bytes.consumed, c.consumed);
  }
}

TEST(ChunkedDiscarder, acceptsTheLongestSizeLine) {
  // 4,095 bytes before CRLF are allowed, 4,096 are not.
  const std::string ok = "1;" + std::string(4093, 'e') + "\r\nx\r\n0\r\n\r\n";
  EXPECT_EQ(name(feedAll(ok, 0).status), name(Status::kDone));
  const std::string over = "1;" + std::string(4094, 'e') + "\r\nx\r\n0\r\n\r\n";
  EXPECT_EQ(name(feedAll(over, 0).status), name(Status::kBad));
}

TEST(ChunkedDiscarder, splitAtEveryByteEndsTheSame) {
  const std::string body =
      "3;e=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer-A: x\r\nB: y\r\n\r\n";
  const std::string input = body + kNext;
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE(cut);
    ChunkedDiscarder d(kLimit);
    size_t used = 0;
    const Status first = d.feed(input.data(), cut, &used);
    if (cut < body.size()) {
      ASSERT_EQ(name(first), name(Status::kNeedMore));
      ASSERT_EQ(used, cut);
      size_t rest = 0;
      ASSERT_EQ(name(d.feed(input.data() + cut, input.size() - cut, &rest)), name(Status::kDone));
      EXPECT_EQ(cut + rest, body.size());
    } else {
      ASSERT_EQ(name(first), name(Status::kDone));
      EXPECT_EQ(used, body.size());
    }
    EXPECT_EQ(d.dropped(), 19u);
    // Final: nothing more is taken.
    size_t after = 99;
    EXPECT_EQ(name(d.feed(input.data(), input.size(), &after)), name(Status::kDone));
    EXPECT_EQ(after, 0u);
  }
}

TEST(ChunkedDiscarder, dropsUpToTheLimitAndNoMore) {
  struct Row {
    const char* name;
    std::string input;
    Status status;
  };
  const std::string quarter(65'536, 'q');
  const Row rows[] = {
      {"exactly the limit in one chunk", "40000\r\n" + std::string(kLimit, 'd') + "\r\n0\r\n\r\n",
       Status::kDone},
      {"exactly the limit in four",
       "10000\r\n" + quarter + "\r\n10000\r\n" + quarter + "\r\n10000\r\n" + quarter +
           "\r\n10000\r\n" + quarter + "\r\n0\r\n\r\n",
       Status::kDone},
      {"one byte over in one chunk", "40001\r\n" + std::string(kLimit + 1, 'd') + "\r\n0\r\n\r\n",
       Status::kTooLarge},
      {"one byte over at the end",
       "40000\r\n" + std::string(kLimit, 'd') + "\r\n1\r\nx\r\n0\r\n\r\n", Status::kTooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(name(feedAll(row.input, 0).status), name(row.status));
    EXPECT_EQ(name(feedAll(row.input, 4096).status), name(row.status));
  }
}

TEST(ChunkedDiscarder, refusesFramingThatOutweighsTheData) {
  // One byte per chunk with a long extension: 16 KiB of unpaid framing is where it stops.
  std::string input;
  const std::string chunk = "1;" + std::string(1000, 'e') + "\r\nx\r\n";
  for (int i = 0; i < 20; ++i) input += chunk;
  input += "0\r\n\r\n";
  const Result r = feedAll(input, 0);
  EXPECT_EQ(name(r.status), name(Status::kBad));
  EXPECT_LT(r.consumed, input.size());
  // The same extensions on chunks that carry enough data are fine.
  std::string paid;
  const std::string bigChunk =
      "200;" + std::string(1000, 'e') + "\r\n" + std::string(512, 'x') + "\r\n";
  for (int i = 0; i < 20; ++i) paid += bigChunk;
  paid += "0\r\n\r\n";
  EXPECT_EQ(name(feedAll(paid, 0).status), name(Status::kDone));
}

}  // namespace
}  // namespace server
