/*
 * Round-trips files through readWholeFile at sizes around its buffer steps and its limit, then
 * checks the error texts and the per-thread buffer. Each test builds its files in its own
 * FixtureTree.
 */
#include "metrics/whole_file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "metrics/process_block_test_util.h"

namespace metrics {
namespace {

using testing::FixtureTree;

// Content whose every position differs from its neighbours, so a lost or repeated chunk shows.
std::string patterned(size_t size) {
  std::string s(size, '\0');
  // Seven shares no factor with 26, so 26 positions in a row hold 26 different letters, and i / 26
  // shifts the next row by one: position 25 is 't', 26 is 'b'.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(ProcWholeFile, readsWholeFilesOfAnySizeUpToTheLimit) {
  FixtureTree tree;
  // Ascending because the thread's buffer never shrinks: a large file first would leave room for
  // the others in a single read.
  for (size_t size : {size_t{0}, size_t{1}, size_t{16 * 1024 - 1}, size_t{16 * 1024},
                      size_t{16 * 1024 + 1}, size_t{300'000}, kMaxWholeFileBytes}) {
    SCOPED_TRACE(size);
    const std::string content = patterned(size);
    tree.write("proc/file", content);
    const WholeFile got = readWholeFile(tree.path("proc/file"));
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(got.content.size(), size);
    EXPECT_TRUE(got.content == content);
  }
}

TEST(ProcWholeFile, failsWithAReason) {
  FixtureTree tree;
  // One byte over fills the last buffer, of limit + 1 bytes, and that is what triggers the
  // refusal.
  tree.write("proc/huge", patterned(kMaxWholeFileBytes + 1));
  tree.makeDir("proc/dir");
  struct Row {
    std::string path;
    std::string wantError;
  };
  const Row rows[] = {
      {tree.path("proc/huge"), "larger than 1048576 bytes"},
      {tree.path("proc/missing"), "No such file or directory"},
      {tree.path("proc/dir"), "read failed: Is a directory"},
      {tree.path("proc/missing") + std::string(1, '\0') + "x", "No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(readWholeFile(row.path).error, row.wantError);
  }
}

TEST(ProcWholeFile, eachThreadHasItsOwnBuffer) {
  FixtureTree tree;
  tree.write("proc/a", std::string(5000, 'a'));
  tree.write("proc/b", std::string(7000, 'b'));
  const WholeFile a = readWholeFile(tree.path("proc/a"));
  std::string fromOtherThread;
  std::thread([&] {
    // Copied before the thread ends, as its buffer goes with it.
    fromOtherThread = std::string(readWholeFile(tree.path("proc/b")).content);
  }).join();
  EXPECT_EQ(a.content, std::string(5000, 'a')) << "another thread's read overwrote this one";
  EXPECT_EQ(fromOtherThread, std::string(7000, 'b'));
}

}  // namespace
}  // namespace metrics
