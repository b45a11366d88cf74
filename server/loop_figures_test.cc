// What the event loops report to the runtime statistics (base/scheduler_stats.h): a latency for
// every event they serve and every connection they take on, a task per open connection, and
// their own number.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/scheduler_stats.h"
#include "server/http.h"
#include "server/server.h"
#include "server/wire_test_util.h"

namespace server {
namespace {

uint64_t latenciesRecorded() {
  std::vector<uint64_t> counts;
  base::readSchedulingLatencies(counts);
  return std::accumulate(counts.begin(), counts.end(), uint64_t{0});
}

constexpr std::string_view kRequest = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

class LoopFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("/hello", [](ResponseWriter& w, const Request&) { w.write("Hello!"); });
    ASSERT_EQ(server_.listen("127.0.0.1:0"), "");
    server_.start();
  }
  // One request on `fd` and its whole answer.
  void exchange(int fd) {
    ASSERT_TRUE(testing::sendAll(fd, kRequest));
    const std::string answer = testing::readResponse(fd);
    ASSERT_EQ(answer.substr(answer.size() - 6), "Hello!");
  }

  Router router_;
  Server server_{router_, Server::Options{.loops = 2}};
};

TEST_F(LoopFigures, everyEventServedAndEveryConnectionTakenOnIsRecorded) {
  EXPECT_EQ(base::loopThreads(), 2);
  const uint64_t start = latenciesRecorded();
  const int fd = testing::connectTo(server_.port());
  ASSERT_GE(fd, 0);
  exchange(fd);
  // At least the listening socket's event and the request's.
  const uint64_t warm = latenciesRecorded();
  EXPECT_GE(warm - start, 2u);

  // On a warm connection each request, sent only after the last answer arrived, is one event.
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) exchange(fd);
  EXPECT_EQ(latenciesRecorded() - warm, static_cast<uint64_t>(kRequests));
  ::close(fd);
}

TEST_F(LoopFigures, tasksFollowOpenConnections) {
  const uint64_t before = base::liveTasks();
  constexpr int kOpen = 6;
  std::vector<int> fds;
  for (int i = 0; i < kOpen; ++i) {
    fds.push_back(testing::connectTo(server_.port()));
    ASSERT_GE(fds.back(), 0);
    exchange(fds.back());  // answered, so a loop has taken it on
  }
  EXPECT_EQ(base::liveTasks(), before + kOpen);
  for (int fd : fds) ::close(fd);
  // Each loop sees its connections end at its next wake-up; bounded wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (base::liveTasks() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(base::liveTasks(), before);
}

}  // namespace
}  // namespace server
