/*
 * Checks path cleaning, decoding and the redirect texts against tables of literal inputs and
 * results. The cleaning rows also tie the functions to each other: isCleanPath() must agree with
 * cleanPath() on each input, and each result must itself be clean.
 */
#include "server/path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace server {
namespace {

TEST(Path, cleansTheEscapedForm) {
  struct Row {
    std::string_view input;
    std::string_view cleaned;
  };
  const Row rows[] = {
      {"/", "/"},
      {"/hello", "/hello"},
      {"/hello/", "/hello/"},
      {"", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//hello", "/hello"},
      {"/a//b///c", "/a/b/c"},
      {"/./hello", "/hello"},
      {"/a/../hello", "/hello"},
      {"/..", "/"},
      {"/../..//a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/b/../..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/./", "/a/"},
      {"/hello/.", "/hello"},
      {"/hello/..", "/"},
      {"/a/b/..", "/a"},
      {"/.", "/"},
      {"//", "/"},
      {"/...", "/..."},
      {"/a./..b/.c", "/a./..b/.c"},
      {"/hello.", "/hello."},
      {"/%2e/hello", "/%2e/hello"},
      {"/%2E%2E/hello", "/%2E%2E/hello"},
      {"/a%2F../b", "/a%2F../b"},  // an escaped slash separates nothing
      {"/a%2F/../b", "/b"},
      {"/a/%2e%2e", "/a/%2e%2e"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(cleanPath(row.input), row.cleaned);
    // The expected answer is derived, not listed: a path is clean exactly when its row has the
    // same text on both sides.
    EXPECT_EQ(isCleanPath(row.input), row.input == row.cleaned);
    EXPECT_TRUE(isCleanPath(row.cleaned));
    // Cleaning twice must equal cleaning once, or a redirect to the cleaned path could lead to
    // another.
    EXPECT_EQ(cleanPath(row.cleaned), row.cleaned);
  }
}

// The whole path as matching reads it, byte by byte.
std::string decoded(std::string_view path) {
  std::string out;
  // The loop has no step of its own; the width reported for each byte moves it on, 3 for an escape
  // and 1 otherwise.
  for (size_t i = 0; i < path.size();) {
    size_t width = 0;
    bool escaped = false;
    out.push_back(decodedByteAt(path, i, &width, &escaped));
    i += width;
  }
  return out;
}

TEST(Path, decodesEscapesForMatching) {
  struct Row {
    std::string_view input;
    std::string_view decoded;
  };
  const Row rows[] = {
      {"/hell%6F", "/hello"},
      {"/hell%6f", "/hello"},
      {"/%68%65%6C%6C%6F", "/hello"},
      {"/a%2Fb", "/a/b"},
      {"/caf%C3%A9", "/caf\xc3\xa9"},
      {"/plain+text", "/plain+text"},
      {"%41", "A"},
      // A '%' that starts no well-formed escape stands for itself.
      {"/%zz", "/%zz"},
      {"/a%4", "/a%4"},
      {"/a%", "/a%"},
      {"/%g0", "/%g0"},
      {"/%%41", "/%A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(decoded(row.input), row.decoded);
  }
  // The decoded result holds a zero byte, so its length is given: as a plain C string the expected
  // text would end after "/a".
  EXPECT_EQ(decoded(std::string_view("/a%00b", 6)), std::string("/a\0b", 4));
  size_t width = 0;
  bool escaped = false;
  // The escape's last digit is the path's last byte, the tightest fit that still decodes: 2 + 2 is
  // below the size of 5.
  EXPECT_EQ(decodedByteAt("/a%2F", 2, &width, &escaped), '/');
  EXPECT_EQ(width, 3u);
  EXPECT_TRUE(escaped);  // so that matching can tell it from a separator
  // Reuses the variables left at 3 and true, so this shows that a plain byte overwrites both.
  EXPECT_EQ(decodedByteAt("/a%2F", 1, &width, &escaped), 'a');
  EXPECT_EQ(width, 1u);
  EXPECT_FALSE(escaped);
}

TEST(Path, writesTheRedirectPieces) {
  std::string body;
  appendRedirectBody(body, "/hello");
  EXPECT_EQ(body, "<a href=\"/hello\">Moved Permanently</a>.\n\n");
  // 9 bytes of opening, 6 of "/hello" and 26 of closing, the two line feeds included.
  EXPECT_EQ(body.size(), 41u);  // the length a GET for //hello is answered with

  // Text already in the string must survive, and bytes from 0x80 on stay raw in the body.
  body = "kept:";
  appendRedirectBody(body, "/a&b<c>d\"e'f?x=\xc3\xa9");
  EXPECT_EQ(
      body,
      "kept:<a href=\"/a&amp;b&lt;c&gt;d&#34;e&#39;f?x=\xc3\xa9\">Moved Permanently</a>.\n\n");

  // The reverse of the body: high bytes become escapes in lower case, while the characters that
  // HTML reads stay as they are.
  std::string location = "Location: ";
  appendLocation(location, "/caf\xc3\xa9?q=\x80\xff&<\"'");
  EXPECT_EQ(location, "Location: /caf%c3%a9?q=%80%ff&<\"'");
}

}  // namespace
}  // namespace server
