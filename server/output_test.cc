#include "server/output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server/wire_test_util.h"

namespace server {
namespace {

using testing::takeAll;

// putLast() sends a last piece straight from the caller's memory when it can: what the socket
// does not take stays pending, byte for byte and behind whatever was pending before; a held
// output sends nothing; a peer that is gone fails the output.
TEST(Output, putLastLeavesPendingWhatTheSocketDoesNotTake) {
  struct Row {
    const char* name;
    bool behind;    // an earlier answer's rest is pending, and the socket has room again
    size_t piece;   // the last piece's length
    bool staged;    // a few bytes are staged before it
    bool hold;      // the output is held
    bool peerGone;  // the other end is closed before
  };
  const Row rows[] = {
      {"a socket with room takes it whole", false, 150, false, false, false},
      {"staged bytes go first", false, 150, true, false, false},
      {"a piece larger than the socket's room is cut", false, 4 << 20, false, false, false},
      {"it goes behind what is pending", true, 150, false, false, false},
      {"a held output keeps it all", false, 150, false, true, false},
      {"a peer that is gone fails the output", false, 150, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    PendingOutput pending;
    Output out;
    std::string expected;
    std::string got;
    if (row.behind) {
      // An earlier answer too large for the socket: its rest is pending when the reader has
      // emptied the socket.
      const std::string earlier(4 << 20, 'e');
      out.begin(pair[0], &pending);
      out.putLarge(earlier, {});
      ASSERT_FALSE(pending.isEmpty());
      expected += earlier;
      got += takeAll(pair[1]);
    }
    if (row.peerGone) ::close(pair[1]);
    std::string piece(row.piece, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
    out.begin(pair[0], &pending, row.hold);
    if (row.staged) {
      out.put("staged:");
      expected += "staged:";
    }
    out.putLast(piece);
    expected += piece;
    EXPECT_EQ(out.written(), piece.size() + (row.staged ? 7 : 0));
    if (row.peerGone) {
      EXPECT_TRUE(out.failed());
      EXPECT_TRUE(pending.isEmpty());
      ::close(pair[0]);
      continue;
    }
    EXPECT_FALSE(out.failed());
    if (row.hold) {
      EXPECT_EQ(takeAll(pair[1]), "");
      EXPECT_EQ(pending.size(), expected.size());
    }
    // The reader drains the socket while the pending bytes go out, for a bounded number of rounds.
    got += takeAll(pair[1]);
    for (int round = 0; round < 10'000 && !pending.isEmpty(); ++round) {
      ASSERT_NE(pending.sendTo(pair[0]), SendResult::kFailed);
      got += takeAll(pair[1]);
    }
    EXPECT_TRUE(pending.isEmpty());
    got += takeAll(pair[1]);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace server
