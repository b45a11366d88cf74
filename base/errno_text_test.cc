/*
 * Checks both wordings of an errno value against the C library's English texts: errnoText lowers
 * the first letter, errnoDescription leaves the text alone.
 */
#include "base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(ErrnoText, namesSystemErrorsInLowerCase) {
  EXPECT_EQ(errnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EMFILE), "too many open files");
  EXPECT_EQ(errnoText(ENFILE), "too many open files in system");
  EXPECT_EQ(errnoText(ECONNABORTED), "software caused connection abort");
  EXPECT_EQ(errnoText(EADDRNOTAVAIL), "cannot assign requested address");
  // 4242 lies outside the system's error table, so the lookup yields null and the number itself is
  // reported.
  EXPECT_EQ(errnoText(4242), "errno 4242");
}

TEST(ErrnoText, describesErrorsAsTheSystemWritesThem) {
  EXPECT_EQ(errnoDescription(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoDescription(EBADF), "Bad file descriptor");
  EXPECT_EQ(errnoDescription(4242), "Unknown error 4242");
}

}  // namespace
}  // namespace base
