#include "server/content_sniff.h"

#include <cstdint>

namespace server {
namespace {

bool isWhite(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isTagTerminator(unsigned char c) {
  return c == ' ' || c == '>';
}

// Binary bytes: controls other than tab, line feed, form feed, carriage return and escape.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

enum class Kind : uint8_t {
  kHtml,    // pattern is upper case; data compared case-insensitively after white space,
            // and a tag-terminating byte must follow
  kMasked,  // data & mask == pattern, from the first byte
  kMaskedAfterWhite,
  kExact,  // data begins with pattern
};

struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // kMasked kinds only; as long as pattern
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// In the order the rules test them; the first match wins.
constexpr Signature kSignatures[] = {
    {Kind::kHtml, "<!DOCTYPE HTML", {}, kHtml},
    {Kind::kHtml, "<HTML", {}, kHtml},
    {Kind::kHtml, "<HEAD", {}, kHtml},
    {Kind::kHtml, "<SCRIPT", {}, kHtml},
    {Kind::kHtml, "<IFRAME", {}, kHtml},
    {Kind::kHtml, "<H1", {}, kHtml},
    {Kind::kHtml, "<DIV", {}, kHtml},
    {Kind::kHtml, "<FONT", {}, kHtml},
    {Kind::kHtml, "<TABLE", {}, kHtml},
    {Kind::kHtml, "<A", {}, kHtml},
    {Kind::kHtml, "<STYLE", {}, kHtml},
    {Kind::kHtml, "<TITLE", {}, kHtml},
    {Kind::kHtml, "<B", {}, kHtml},
    {Kind::kHtml, "<BODY", {}, kHtml},
    {Kind::kHtml, "<BR", {}, kHtml},
    {Kind::kHtml, "<P", {}, kHtml},
    {Kind::kHtml, "<!--", {}, kHtml},
    {Kind::kMaskedAfterWhite, "<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8"},
    {Kind::kExact, "%PDF-", {}, "application/pdf"},
    {Kind::kExact, "%!PS-Adobe-", {}, "application/postscript"},
    // Byte-order marks.
    {Kind::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {Kind::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {Kind::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {Kind::kExact, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Kind::kExact, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Kind::kExact, "BM", {}, "image/bmp"},
    {Kind::kExact, "GIF87a", {}, "image/gif"},
    {Kind::kExact, "GIF89a", {}, "image/gif"},
    {Kind::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {Kind::kExact, "\x89PNG\x0D\x0A\x1A\x0A", {}, "image/png"},
    {Kind::kExact, "\xFF\xD8\xFF", {}, "image/jpeg"},
    // Audio and video; MP4 is tested by its box structure right after these.
    {Kind::kMasked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {Kind::kMasked, "ID3", "\xFF\xFF\xFF", "audio/mpeg"},
    {Kind::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
    {Kind::kMasked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
    {Kind::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {Kind::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr Signature kLaterSignatures[] = {
    {Kind::kExact, "\x1A\x45\xDF\xA3", {}, "video/webm"},
    // Fonts: an embedded OpenType font has "LP" after 34 bytes of its header.
    {Kind::kMasked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {Kind::kExact, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Kind::kExact, "OTTO", {}, "font/otf"},
    {Kind::kExact, "ttcf", {}, "font/collection"},
    {Kind::kExact, "wOFF", {}, "font/woff"},
    {Kind::kExact, "wOF2", {}, "font/woff2"},
    // Archives.
    {Kind::kExact, "\x1F\x8B\x08", {}, "application/x-gzip"},
    {Kind::kExact, "PK\x03\x04", {}, "application/zip"},
    {Kind::kExact, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::kExact,
     "\x00"
     "asm"sv,
     {},
     "application/wasm"},
};

// The bytes that can begin a signature tested from the body's first byte (the embedded-font
// signature, which ignores its first 34 bytes, and MP4 are looked for apart).
struct FirstBytes {
  bool can[256] = {};
};

constexpr FirstBytes firstBytes() {
  FirstBytes f;
  for (const Signature& sig : kSignatures) {
    if (sig.kind == Kind::kExact || (sig.kind == Kind::kMasked && sig.mask[0] == '\xFF')) {
      f.can[static_cast<unsigned char>(sig.pattern[0])] = true;
    }
  }
  for (const Signature& sig : kLaterSignatures) {
    if (sig.kind == Kind::kExact || (sig.kind == Kind::kMasked && sig.mask[0] == '\xFF')) {
      f.can[static_cast<unsigned char>(sig.pattern[0])] = true;
    }
  }
  return f;
}

constexpr FirstBytes kFirstBytes = firstBytes();

// Whether any signature may match; false for ordinary text, which then skips them all.
bool mayHaveSignature(std::string_view data, size_t firstNonWhite) {
  if (firstNonWhite < data.size() && data[firstNonWhite] == '<') return true;
  if (!data.empty() && kFirstBytes.can[static_cast<unsigned char>(data[0])]) return true;
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") return true;
  return data.size() >= 36 && data[34] == 'L' && data[35] == 'P';
}

bool matches(const Signature& sig, std::string_view data, size_t firstNonWhite) {
  // Most bodies fail every signature on its first byte; test that before the whole pattern.
  const size_t at =
      sig.kind == Kind::kHtml || sig.kind == Kind::kMaskedAfterWhite ? firstNonWhite : 0;
  if (at >= data.size()) return false;
  const auto first = static_cast<unsigned char>(data[at]);
  const auto want = static_cast<unsigned char>(sig.pattern[0]);
  const auto mask = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[0]);
  if ((first & mask) != want && !(sig.kind == Kind::kHtml && (first & 0xDF) == want)) return false;
  switch (sig.kind) {
    case Kind::kHtml: {
      const std::string_view d = data.substr(firstNonWhite);
      if (d.size() < sig.pattern.size() + 1) return false;
      for (size_t i = 0; i < sig.pattern.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(d[i]);
        const unsigned char p = static_cast<unsigned char>(sig.pattern[i]);
        if (p >= 'A' && p <= 'Z') b &= 0xDF;  // letters compare without case
        if (b != p) return false;
      }
      return isTagTerminator(static_cast<unsigned char>(d[sig.pattern.size()]));
    }
    case Kind::kMasked:
    case Kind::kMaskedAfterWhite: {
      const std::string_view d =
          sig.kind == Kind::kMaskedAfterWhite ? data.substr(firstNonWhite) : data;
      if (d.size() < sig.pattern.size()) return false;
      for (size_t i = 0; i < sig.pattern.size(); ++i) {
        const auto b = static_cast<unsigned char>(d[i]);
        const auto m = static_cast<unsigned char>(sig.mask[i]);
        if ((b & m) != static_cast<unsigned char>(sig.pattern[i])) return false;
      }
      return true;
    }
    case Kind::kExact:
      return data.substr(0, sig.pattern.size()) == sig.pattern;
  }
  return false;
}

uint32_t bigEndian32(std::string_view d) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
}

// An "ftyp" box whose major or a compatible brand begins with "mp4".
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the major brand's version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  size_t firstNonWhite = 0;
  while (firstNonWhite < data.size() && isWhite(static_cast<unsigned char>(data[firstNonWhite]))) {
    ++firstNonWhite;
  }
  if (mayHaveSignature(data, firstNonWhite)) {
    for (const Signature& sig : kSignatures) {
      if (matches(sig, data, firstNonWhite)) return sig.type;
    }
    if (isMp4(data)) return "video/mp4";
    for (const Signature& sig : kLaterSignatures) {
      if (matches(sig, data, firstNonWhite)) return sig.type;
    }
  }
  for (size_t i = firstNonWhite; i < data.size(); ++i) {
    if (isBinaryByte(static_cast<unsigned char>(data[i]))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace server
