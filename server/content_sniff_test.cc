/*
 * Runs a table of short byte strings through sniffContentType and checks the media type each one
 * yields. The rows mix plain text, markup, file signatures and raw binary, and several form near
 * pairs in which one detail flips the answer. No row depends on another, so their order carries no
 * meaning.
 */
#include "server/content_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

using namespace std::string_literals;

// A tag counts only when a space or ">" follows its name: "<p class=x>" is HTML, while "<pre>" has
// "r" after "<p" and "<html" just ends, so both stay text. Markup may follow white space, but "
// %PDF-1.7" shows that the PDF signature must be at byte 0.
TEST(ContentSniff, followsTheRulesForUnknownTypes) {
  struct Row {
    const char* name;
    // A std::string, since many rows hold NUL bytes: "abc\x00"s keeps all 4 bytes, whereas without
    // the s suffix it would shrink to "abc" and be sniffed as text.
    std::string data;
    const char* type;
  };
  // Some literals are split because a hex escape takes every hex digit after it: "\x01" joined to
  // "def" would be one escape. The window rows fix its size at 512 bytes: 512 letters put \x01 at
  // index 512, unseen, and 511 put it at index 511, where it makes the data binary. The mp4 rows
  // start with a big-endian box size, 0x14 being 20 bytes with one compatible brand.
  const Row rows[] = {
      {"the banner", "Simple Tesvar metrics service", "text/plain; charset=utf-8"},
      {"the greeting", "Hello!", "text/plain; charset=utf-8"},
      {"an exposition", "# HELP requests_total Requests.\n# TYPE requests_total counter\n",
       "text/plain; charset=utf-8"},
      {"html document", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html after white space", " \t\r\n\f<HtMl>", "text/html; charset=utf-8"},
      {"tag ended by a space", "<p class=x>", "text/html; charset=utf-8"},
      {"tag needs a terminator", "<pre>", "text/plain; charset=utf-8"},
      {"tag at the very end", "<html", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"redirect body", "<a href=\"/hello\">Moved Permanently</a>.\n\n",
       "text/html; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf only at the start", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFFxy", "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFExy", "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFxy", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BMxxxx", "image/bmp"},
      {"gif87", "GIF87a...", "image/gif"},
      {"gif89", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A...."s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"aiff",
       "FORM\x00\x00\x00\x00"
       "AIFF"s,
       "audio/aiff"},
      {"mp3", "ID3\x03", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x00\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp42"s,
       "video/mp4"},
      {"mp4 by a compatible brand",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00mp41"s,
       "video/mp4"},
      {"ftyp without an mp4 brand",
       "\x00\x00\x00\x10"
       "ftypqt  \x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F", "video/webm"},
      {"embedded opentype", std::string(34, '\x01') + "LP" + "xx", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"binary byte",
       "abc\x01"
       "def"s,
       "application/octet-stream"},
      {"escape is text", "abc\x1B[0m", "text/plain; charset=utf-8"},
      {"nul is binary", "abc\x00"s, "application/octet-stream"},
      {"binary beyond the window", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
      {"binary inside the window", std::string(511, 'a') + "\x01", "application/octet-stream"},
      {"high bytes are text", "caf\xC3\xA9", "text/plain; charset=utf-8"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, as all rows share one expectation.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sniffContentType(row.data), row.type);
  }
}

}  // namespace
}  // namespace server
