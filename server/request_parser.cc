#include "server/request_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"

namespace server {
namespace {

using ByteTable = std::array<bool, 256>;

constexpr void mark(ByteTable& table, std::string_view bytes) {
  for (char c : bytes) table[static_cast<unsigned char>(c)] = true;
}

constexpr void markAlnum(ByteTable& table) {
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
}

// tchar (base::isTokenByte) as a table: what methods and header names are made of.
constexpr ByteTable kTokenByte = [] {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) t[c] = base::isTokenByte(static_cast<char>(c));
  return t;
}();

// Bytes that may occur in a Host value: the characters of a host name, an IP literal with its
// zone, and a port. Deliberately loose about the order in which they come.
constexpr ByteTable kHostByte = [] {
  ByteTable t{};
  markAlnum(t);
  mark(t, "!$%&'()*+,-.:;=[]_~");
  return t;
}();

// Header value bytes: tab, space, visible ASCII and everything from 0x80 on; never a control
// byte or DEL.
constexpr ByteTable kValueByte = [] {
  ByteTable t{};
  t['\t'] = true;
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// Whether a word of eight bytes holds one below 0x20 or DEL.
constexpr bool hasControlByte(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  const uint64_t belowSpace = (x - kOnes * 0x20) & ~x & kHigh;
  const uint64_t del = x ^ (kOnes * 0x7f);
  const uint64_t isDel = (del - kOnes) & ~del & kHigh;
  return (belowSpace | isDel) != 0;
}

// No control byte but tab, no DEL. Eight bytes at a time, the last word overlapping the one
// before and a short value padded with spaces, while no word shows a byte below 0x20 or DEL; a
// tab is one, so a value with a tab is looked at byte by byte.
bool isValidValue(std::string_view v) {
  const char* p = v.data();
  size_t n = v.size();
  uint64_t x = 0x2020202020202020;
  bool plain = true;
  if (n < 8) {
    std::memcpy(&x, p, n);
    plain = !hasControlByte(x);
  } else {
    for (; plain && n > 8; p += 8, n -= 8) {
      std::memcpy(&x, p, 8);
      plain = !hasControlByte(x);
    }
    std::memcpy(&x, v.data() + v.size() - 8, 8);
    plain = plain && !hasControlByte(x);
  }
  if (plain) return true;
  for (char c : v) {
    if (!kValueByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Sixteen bytes of the head at a time, one bit per byte in each class mask (bit i for the byte
// at `at + i`). Bytes at or past the bound count for nothing, and none is ever read: a block that
// would pass the bound is loaded as the bound's last sixteen bytes, its masks shifted into place.
// With SSE2 (every x86-64) a class is a few compares and one movemask; elsewhere a loop.
class Block {
 public:
  // Sixteen bytes from p, all of them readable.
  explicit Block(const char* p) {
#if defined(__SSE2__)
    bytes_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#else
    std::memcpy(bytes_, p, sizeof bytes_);
#endif
  }

  // at < bound.
  Block(const char* buf, size_t at, size_t bound) {
#if defined(__SSE2__)
    if (bound - at >= 16) [[likely]] {
      bytes_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + at));
      return;
    }
    const size_t left = bound - at;
    valid_ = (1U << left) - 1;
    if (bound >= 16) {
      bytes_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + bound - 16));
      shift_ = static_cast<unsigned>(16 - left);
    } else {
      alignas(16) char tail[16] = {};
      std::memcpy(tail, buf + at, left);
      bytes_ = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    }
#else
    const size_t left = bound - at;
    if (left < 16) valid_ = (1U << left) - 1;
    std::memset(bytes_, 0, sizeof bytes_);
    std::memcpy(bytes_, buf + at, std::min<size_t>(left, 16));
#endif
  }

#if defined(__SSE2__)
  [[nodiscard]] uint32_t equal(char c) const {
    return mask(_mm_cmpeq_epi8(bytes_, splat(c)));
  }
  // 0x20 and below, or DEL: what ends the bytes of a target that need no second look.
  [[nodiscard]] uint32_t spaceOrControl() const {
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes_, splat(0x20)), bytes_);
    return mask(_mm_or_si128(low, _mm_cmpeq_epi8(bytes_, splat(0x7f))));
  }
  // Below 0x20, or DEL: the line ends, and what no line may hold but a header value's tab.
  [[nodiscard]] uint32_t control() const {
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes_, splat(0x1f)), bytes_);
    return mask(_mm_or_si128(low, _mm_cmpeq_epi8(bytes_, splat(0x7f))));
  }
  // Letters, digits, '-', '.' and ':': what nearly every Host value is made of. '-' to ':' are
  // one run but for '/'.
  [[nodiscard]] uint32_t plainHostByte() const {
    const __m128i letter = within(_mm_or_si128(bytes_, splat(0x20)), 'a', 25);
    const __m128i run = within(bytes_, '-', ':' - '-');
    return mask(_mm_or_si128(letter, _mm_andnot_si128(_mm_cmpeq_epi8(bytes_, splat('/')), run)));
  }
  // Letters, digits and '-': what nearly every header name is made of.
  [[nodiscard]] uint32_t plainNameByte() const {
    return mask(_mm_or_si128(alnum(), _mm_cmpeq_epi8(bytes_, splat('-'))));
  }

 private:
  static __m128i splat(char c) {
    return _mm_set1_epi8(c);
  }
  // Bytes within [lo, lo + span]: their distance from lo, unsigned, is at most span.
  [[nodiscard]] __m128i within(__m128i v, char lo, char span) const {
    const __m128i d = _mm_sub_epi8(v, splat(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(d, splat(span)), d);
  }
  [[nodiscard]] __m128i alnum() const {
    // Setting 0x20 maps 'A'-'Z' onto 'a'-'z' and no other byte into them.
    const __m128i letter = within(_mm_or_si128(bytes_, splat(0x20)), 'a', 25);
    return _mm_or_si128(letter, within(bytes_, '0', 9));
  }
  [[nodiscard]] uint32_t mask(__m128i hits) const {
    return (static_cast<uint32_t>(_mm_movemask_epi8(hits)) >> shift_) & valid_;
  }

  __m128i bytes_;
  unsigned shift_ = 0;
#else
  [[nodiscard]] uint32_t equal(char c) const {
    return where([c](unsigned char b) { return b == static_cast<unsigned char>(c); });
  }
  [[nodiscard]] uint32_t spaceOrControl() const {
    return where([](unsigned char b) { return b <= 0x20 || b == 0x7f; });
  }
  [[nodiscard]] uint32_t control() const {
    return where([](unsigned char b) { return b < 0x20 || b == 0x7f; });
  }
  [[nodiscard]] uint32_t plainHostByte() const {
    return where([](unsigned char b) { return isAlnum(b) || b == '-' || b == '.' || b == ':'; });
  }
  [[nodiscard]] uint32_t plainNameByte() const {
    return where([](unsigned char b) { return isAlnum(b) || b == '-'; });
  }

 private:
  static bool isAlnum(unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
  }
  template <typename Pred>
  [[nodiscard]] uint32_t where(Pred pred) const {
    uint32_t m = 0;
    for (unsigned i = 0; i < 16; ++i) {
      if (pred(static_cast<unsigned char>(bytes_[i]))) m |= 1U << i;
    }
    return m & valid_;
  }

  char bytes_[16];
#endif
  uint32_t valid_ = 0xffffU;
};

// A class mask (a Block member) of the block at `at` (at < bound), read whole when sixteen bytes
// are there. Always inlined: a call for one block costs about what the block's classes do.
template <typename Class>
[[gnu::always_inline]] inline uint32_t classAt(const char* buf, size_t at, size_t bound, Class of) {
  if (bound - at >= 16) [[likely]] {
    return of(Block(buf + at));
  }
  return of(Block(buf, at, bound));
}

// The bits of a block at `at` that stand for bytes before `end`.
inline uint32_t bitsBefore(size_t at, size_t end) {
  return end - at >= 16 ? 0xffffU : (1U << (end - at)) - 1;
}

// The first byte of buf[from, end) that `stops` (a Block class) marks, or end. Blocks are read
// up to `bound` (end <= bound), which spares most of them the short load at the end.
template <typename Stops>
size_t findFirst(const char* buf, size_t from, size_t end, size_t bound, Stops stops) {
  for (size_t at = from; at < end; at += 16) {
    const uint32_t hit = classAt(buf, at, bound, stops) & bitsBefore(at, end);
    if (hit != 0) return at + static_cast<size_t>(std::countr_zero(hit));
  }
  return end;
}

// The control bytes (below 0x20, and DEL: the line ends among them) of the 64 bytes from `base`,
// bit i for the byte at base + i; bytes at or past the bound count for nothing. A line is cut from
// these bits while its start and its end both lie within them.
class Stretch {
 public:
  static constexpr size_t kBytes = 64;

  // base < bound.
  Stretch(const char* buf, size_t base, size_t bound) : base_(base) { fill(buf, 0, bound); }

  [[nodiscard]] size_t base() const { return base_; }
  // Whether the bytes up to the bound are all in.
  [[nodiscard]] bool reachesBound(size_t bound) const { return base_ + kBytes >= bound; }
  // The control bits from `at` on (base <= at), bit 0 for the byte at `at`.
  [[nodiscard]] uint64_t controlFrom(size_t at) const {
    const size_t offset = at - base_;
    return offset < kBytes ? control_ >> offset : 0;
  }

  // Moves on so that `at` lies in the first block, keeping the blocks that stay (!reachesBound).
  void advance(const char* buf, size_t at, size_t bound) {
    const size_t drop = at - base_ >= kBytes ? kBytes : (at - base_) & ~size_t{15};
    if (drop == kBytes || drop == 0) {
      base_ = at;
      control_ = 0;
      fill(buf, 0, bound);
      return;
    }
    base_ += drop;
    control_ >>= drop;
    fill(buf, kBytes - drop, bound);
  }

 private:
  // Adds the blocks from base + from on.
  void fill(const char* buf, size_t from, size_t bound) {
    if (bound - base_ >= kBytes) {
      for (size_t k = from; k < kBytes; k += 16) {
        control_ |= static_cast<uint64_t>(Block(buf + base_ + k).control()) << k;
      }
      return;
    }
    // The blocks before the bound are read whole; only the last one may be short.
    const size_t in = bound - base_;
    size_t k = from;
    for (; k + 16 <= in; k += 16) {
      control_ |= static_cast<uint64_t>(Block(buf + base_ + k).control()) << k;
    }
    if (k < in) control_ |= static_cast<uint64_t>(Block(buf, base_ + k, bound).control()) << k;
  }

  size_t base_;
  uint64_t control_ = 0;
};

// Whether the token `name` is `lower`, a header name in lower case made of letters and '-', in
// any case. Eight bytes at a time (the last word overlapping), each with 0x20 set: that maps an
// upper-case letter onto its lower case, leaves '-' as it is, and maps no other token byte onto a
// letter or '-'.
template <size_t N>
bool isName(std::string_view name, const char (&lower)[N]) {
  constexpr size_t n = N - 1;
  static_assert(n >= 4);
  if (name.size() != n) return false;
  auto same = [&](size_t at, auto word) {
    decltype(word) x;
    decltype(word) y;
    std::memcpy(&x, name.data() + at, sizeof x);
    std::memcpy(&y, lower + at, sizeof y);
    return static_cast<decltype(word)>(x | static_cast<decltype(word)>(0x2020202020202020)) == y;
  };
  if constexpr (n < 8) {
    return same(0, uint32_t{}) && same(n - 4, uint32_t{});
  } else {
    for (size_t at = 0; at + 8 < n; at += 8) {
      if (!same(at, uint64_t{})) return false;
    }
    return same(n - 8, uint64_t{});
  }
}

// The bytes of a literal as the word memcpy reads from the head.
template <size_t N>
constexpr auto wordOf(const char (&text)[N]) {
  static_assert(N - 1 == 4 || N - 1 == 8);
  using Word = std::conditional_t<N - 1 == 4, uint32_t, uint64_t>;
  Word w = 0;
  for (size_t i = 0; i < N - 1; ++i) {
    const auto byte = static_cast<Word>(static_cast<unsigned char>(text[i]));
    w |= std::endian::native == std::endian::little ? byte << (8 * i) : byte << (8 * (N - 2 - i));
  }
  return w;
}

// Whether p[0, sizeof word) holds the bytes of `word`.
template <typename Word>
bool holds(const char* p, Word word) {
  Word x;
  std::memcpy(&x, p, sizeof x);
  return x == word;
}

// Whether buf[from, to) is made of Host bytes: the common ones a block at a time (read up to
// `bound`), any other by the table.
[[gnu::always_inline]] inline bool isHostText(const char* buf, size_t from, size_t to,
                                              size_t bound) {
  for (size_t at = from; at < to; at += 16) {
    const uint32_t odd = bitsBefore(at, to) &
                         ~classAt(buf, at, bound, [](const Block& b) { return b.plainHostByte(); });
    if (odd == 0) continue;
    for (size_t i = at + static_cast<size_t>(std::countr_zero(odd)); i < std::min(at + 16, to);
         ++i) {
      if (!kHostByte[static_cast<unsigned char>(buf[i])]) return false;
    }
  }
  return true;
}

// `lower` occurs in `value` between boundaries (start, end, space, tab or comma), in any case.
// This is how Expect is read: "foo, 100-Continue" and "x 100-continue" both hold it.
bool hasBoundedToken(std::string_view value, std::string_view lower) {
  auto isBoundary = [](char c) { return c == ' ' || c == '\t' || c == ','; };
  for (size_t at = 0; at + lower.size() <= value.size(); ++at) {
    if (at > 0 && !isBoundary(value[at - 1])) continue;
    const size_t end = at + lower.size();
    if (end != value.size() && !isBoundary(value[end])) continue;
    if (base::equalsIgnoreCase(value.substr(at, lower.size()), lower)) return true;
  }
  return false;
}

// host [":" port] as it appears after "scheme://" or as CONNECT's target. No user information
// (a client has no business sending credentials in a request target). A host may escape only
// bytes of 0x80 and above, and '%' itself, as an IPv6 zone does ("%25").
bool isValidAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) {
    if (port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (!kHostByte[static_cast<unsigned char>(c)]) return false;
    if (c != '%') continue;
    if (i + 2 >= host.size() || !base::isHexDigit(host[i + 1]) || !base::isHexDigit(host[i + 2]))
      return false;
    if (base::hexDigitValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

// A Content-Length: one or more decimal digits, at most 2^63 - 1.
bool parseContentLength(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *out = n;
  return true;
}

// The method as one of those treated apart. `method` is a token.
MethodKind methodKindOf(std::string_view method) {
  switch (method.size()) {
    case 3:
      if (method == "GET") return MethodKind::kGet;
      if (method == "PRI") return MethodKind::kPri;
      break;
    case 4:
      if (holds(method.data(), wordOf("HEAD"))) return MethodKind::kHead;
      if (holds(method.data(), wordOf("POST"))) return MethodKind::kPost;
      break;
    case 7:
      if (method == "OPTIONS") return MethodKind::kOptions;
      if (method == "CONNECT") return MethodKind::kConnect;
      break;
    default:
      break;
  }
  return MethodKind::kOther;
}

}  // namespace

enum class RequestParser::Field : uint8_t {
  kOther,
  kHost,
  kContentLength,
  kTransferEncoding,
  kConnection,
  kExpect
};

// Exact for a name with no control byte: setting 0x20 maps only CR onto '-', and no byte but a
// letter onto a letter, so a name that matches is a token.
[[gnu::always_inline]] inline RequestParser::Field RequestParser::fieldOf(std::string_view name) {
  switch (name.size()) {
    case 4:
      if (isName(name, "host")) return Field::kHost;
      break;
    case 6:
      if (isName(name, "expect")) return Field::kExpect;
      break;
    case 10:
      if (isName(name, "connection")) return Field::kConnection;
      break;
    case 14:
      if (isName(name, "content-length")) return Field::kContentLength;
      break;
    case 17:
      if (isName(name, "transfer-encoding")) return Field::kTransferEncoding;
      break;
    default:
      break;
  }
  return Field::kOther;
}

RequestParser::RequestParser() {
  reset(false);
}

void RequestParser::reset(bool previousWasPost) {
  // finish() sets every field of head_; these keep a stale head from looking finished.
  head_.headLength = 0;
  head_.skippedPrefix = 0;
  reason_ = RejectReason::kNone;
  scan_.seen.clear();
  phase_ = previousWasPost ? Phase::kPrefix : Phase::kRequestLine;
  lineStart_ = 0;
  scanned_ = 0;
}

ParseStatus RequestParser::fail(RejectReason reason) {
  reason_ = reason;
  phase_ = Phase::kBad;
  return ParseStatus::kBad;
}

[[gnu::always_inline]] inline bool RequestParser::parseRequestLine(const char* buf, size_t start,
                                                                   size_t end, size_t bufLen) {
  // method SP target SP version, in one pass. The version is the whole rest of the line, so a
  // third space spoils it.
  const char* const line = buf + start;
  const size_t len = end - start;
  const size_t rest = bufLen - start;  // what blocks may read
  size_t i = 0;
  if (len >= 4 && holds(line, wordOf("GET "))) {
    i = 3;  // nearly every request's
    scan_.methodKind = MethodKind::kGet;
  } else {
    while (i < len && kTokenByte[static_cast<unsigned char>(line[i])]) ++i;
    scan_.methodKind = methodKindOf(std::string_view(line, i));
  }
  if (i == 0 || i == len || line[i] != ' ') return false;
  scan_.method = {static_cast<uint32_t>(start), static_cast<uint32_t>(i)};

  // The target: no control bytes anywhere; well-formed escapes before the query. Runs of bytes
  // that need no second look are skipped a block at a time: all but the control bytes, DEL, the
  // space that ends the target, and, before the query, the '?' that begins it and the '%' of an
  // escape.
  const size_t targetBegin = ++i;
  size_t question = std::string_view::npos;
  // Most targets end within the block they begin in, with no escape before the query: the
  // classes of that one block place the target's end and its '?' at once. The line's end is
  // followed by its LF, so the block starts before the bytes that may be read end.
  const Block first =
      rest - targetBegin >= 16 ? Block(line + targetBegin) : Block(line, targetBegin, rest);
  const uint32_t stop = first.spaceOrControl() & bitsBefore(targetBegin, len);
  bool cut = false;
  if (stop != 0 && line[targetBegin + static_cast<size_t>(std::countr_zero(stop))] == ' ') {
    const uint32_t target = (stop & (0U - stop)) - 1;  // the bytes before the target's end
    const uint32_t marks = first.equal('?') & target;
    const uint32_t path = marks != 0 ? (marks & (0U - marks)) - 1 : target;
    if ((first.equal('%') & path) == 0) {
      i = targetBegin + static_cast<size_t>(std::countr_zero(stop));
      if (marks != 0) question = static_cast<size_t>(std::countr_zero(marks));
      cut = true;
    }
  }
  while (!cut) {
    i = findFirst(line, i, len, rest,
                  [](const Block& b) { return b.spaceOrControl() | b.equal('?') | b.equal('%'); });
    if (i == len) return false;
    const char c = line[i];
    if (c == ' ') break;
    if (c == '?') {
      question = i - targetBegin;
      i = findFirst(line, i + 1, len, rest, [](const Block& b) { return b.spaceOrControl(); });
      if (i == len || line[i] != ' ') return false;
      break;
    }
    if (c != '%' || i + 2 >= len || !base::isHexDigit(line[i + 1]) ||
        !base::isHexDigit(line[i + 2])) {
      return false;
    }
    ++i;
  }
  const size_t targetEnd = i;

  // "HTTP/" DIGIT "." DIGIT
  const std::string_view version(line + i + 1, len - i - 1);
  if (version.size() == 8 && holds(version.data(), wordOf("HTTP/1.1"))) {
    scan_.versionMajor = 1;  // nearly every request's
    scan_.versionMinor = 1;
  } else {
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' ||
        version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9') {
      return false;
    }
    scan_.versionMajor = version[5] - '0';
    scan_.versionMinor = version[7] - '0';
    if (scan_.versionMajor == 1 && scan_.versionMinor > 1) scan_.versionMinor = 1;
  }

  if (line[targetBegin] != '/') {
    return parseTarget(std::string_view(line + targetBegin, targetEnd - targetBegin), question,
                       buf);
  }
  // Origin form, the common case: "/path?query".
  const auto at = static_cast<uint32_t>(start + targetBegin);
  const auto length = static_cast<uint32_t>(targetEnd - targetBegin);
  scan_.target = {at, length};
  scan_.targetHost = {};
  scan_.asterisk = false;
  if (question == std::string_view::npos) {
    scan_.path = scan_.target;
    scan_.query = {};
  } else {
    const auto q = static_cast<uint32_t>(question);
    scan_.path = {at, q};
    scan_.query = {at + q + 1, length - q - 1};
  }
  return true;
}

// `target` has no control bytes, and well-formed escapes up to `question` (its first '?').
[[gnu::noinline]] bool RequestParser::parseTarget(std::string_view target, size_t question,
                                                  const char* buf) {
  auto piece = [buf](std::string_view part) {
    return Piece{static_cast<uint32_t>(part.data() - buf), static_cast<uint32_t>(part.size())};
  };
  scan_.target = piece(target);
  scan_.query = {};
  scan_.targetHost = {};
  scan_.asterisk = false;
  if (target.empty()) return false;

  // Origin form, the common case: "/path?query".
  if (target.front() == '/') {
    scan_.path = piece(target.substr(0, question));
    if (question != std::string_view::npos) scan_.query = piece(target.substr(question + 1));
    return true;
  }
  if (target == "*") {
    scan_.asterisk = true;
    scan_.path = piece(target);
    return true;
  }
  if (scan_.methodKind == MethodKind::kConnect) {
    // Authority form: "host:port" and nothing else.
    if (target.find('/') != std::string_view::npos || question != std::string_view::npos) {
      return false;
    }
    if (!isValidAuthority(target)) return false;
    scan_.targetHost = piece(target);
    scan_.path = piece(target.substr(target.size()));
    return true;
  }

  // Absolute form: scheme "://" authority [path] ["?" query]. A scheme is a letter, then
  // letters, digits, '+', '-' or '.'.
  std::string_view rest = target.substr(0, question);
  if (question != std::string_view::npos) scan_.query = piece(target.substr(question + 1));
  size_t i = 0;
  while (i < rest.size() && rest[i] != ':') {
    const char c = rest[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(other && i > 0)) return false;
    ++i;
  }
  if (i == 0 || rest.substr(i, 3) != "://") return false;
  rest.remove_prefix(i + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (!isValidAuthority(authority)) return false;
  scan_.targetHost = piece(authority);
  scan_.path = piece(rest.substr(authority.size()));
  return true;
}

[[gnu::always_inline]] inline bool RequestParser::countField(bool nameOk) {
  Seen& seen = scan_.seen;
  ++seen.fieldCount;
  // Remember the first line with a bad name or value.
  if (!nameOk && seen.firstBadField == RejectReason::kNone) {
    seen.firstBadField = RejectReason::kInvalidHeaderName;
  }
  return nameOk;
}

bool RequestParser::parseHeaderLine(const char* buf, size_t start, size_t end, size_t bufLen) {
  const std::string_view line(buf + start, end - start);
  // A line that begins with a blank would continue the previous one (or follow the request
  // line); folded values are not accepted.
  if (base::isBlank(line.front())) return false;
  // The name normally runs up to the colon; anything else before it spoils the name, which is
  // answered only after the tests on the whole head.
  size_t colon = 0;
  while (colon < line.size() && kTokenByte[static_cast<unsigned char>(line[colon])]) ++colon;
  bool nameOk = colon > 0;
  if (colon == line.size() || line[colon] != ':') {
    colon = line.find(':', colon);
    if (colon == std::string_view::npos) return false;
    nameOk = false;
  }
  const std::string_view value = base::trimBlanks(line.substr(colon + 1));
  if (!countField(nameOk)) return true;
  Seen& seen = scan_.seen;
  if (seen.firstBadField == RejectReason::kNone && !isValidValue(value)) {
    seen.firstBadField = RejectReason::kInvalidHeaderValue;
  }
  const Field field = fieldOf(line.substr(0, colon));
  if (field != Field::kOther) {
    const auto valueStart = static_cast<size_t>(value.data() - buf);
    takeField(buf, field, valueStart, valueStart + value.size(), bufLen);
  }
  return true;
}

[[gnu::always_inline]] inline bool RequestParser::parsePlainHeaderLine(const char* buf,
                                                                       size_t start, size_t end,
                                                                       size_t bufLen) {
  // A folded line, as above; a plain line holds no tab, so its one blank is the space.
  if (buf[start] == ' ') return false;
  // The name is nearly always letters, digits and '-' up to the colon: a block at a time, up to
  // the first other byte (the line's end is one, so this stops within the line).
  size_t colon = start;
  for (;;) {
    const uint32_t plain =
        classAt(buf, colon, bufLen, [](const Block& b) { return b.plainNameByte(); });
    colon += static_cast<size_t>(std::countr_one(plain));
    if (plain != 0xffffU) break;
  }
  bool nameOk = colon > start;
  if (buf[colon] != ':') {
    while (colon < end && kTokenByte[static_cast<unsigned char>(buf[colon])]) ++colon;
    nameOk = colon > start;
    if (colon == end || buf[colon] != ':') {
      const void* found = std::memchr(buf + colon, ':', end - colon);
      if (found == nullptr) return false;
      colon = static_cast<size_t>(static_cast<const char*>(found) - buf);
      nameOk = false;
    }
  }
  if (!countField(nameOk)) return true;
  // The value holds no control byte; only the spaces around it are cut. The line's end is its
  // CR or LF, which stops the first loop.
  size_t valueStart = colon + 1;
  size_t valueEnd = end;
  while (buf[valueStart] == ' ') ++valueStart;
  while (valueEnd > valueStart && buf[valueEnd - 1] == ' ') --valueEnd;
  const Field field = fieldOf(std::string_view(buf + start, colon - start));
  Seen& seen = scan_.seen;
  if (field == Field::kHost && seen.hostCount == 0) {
    seen.hostCount = 1;
    scan_.host = {static_cast<uint32_t>(valueStart), static_cast<uint32_t>(valueEnd - valueStart)};
    seen.hostValid = isHostText(buf, valueStart, valueEnd, bufLen);
  } else if (field != Field::kOther) {
    takeField(buf, field, valueStart, valueEnd, bufLen);
  }
  return true;
}

void RequestParser::takeField(const char* buf, Field field, size_t valueStart, size_t valueEnd,
                              size_t bufLen) {
  Seen& seen = scan_.seen;
  const std::string_view value(buf + valueStart, valueEnd - valueStart);
  const Piece valuePiece{static_cast<uint32_t>(valueStart), static_cast<uint32_t>(value.size())};
  switch (field) {
    case Field::kHost:
      if (seen.hostCount++ == 0) {
        scan_.host = valuePiece;
        seen.hostValid = isHostText(buf, valueStart, valueEnd, bufLen);
      }
      break;
    case Field::kContentLength:
      if (seen.contentLengthCount++ == 0) {
        scan_.contentLength = valuePiece;
      } else if (value !=
                 std::string_view(buf + scan_.contentLength.offset, scan_.contentLength.length)) {
        seen.contentLengthsDiffer = true;
      }
      break;
    case Field::kTransferEncoding:
      if (seen.transferEncodingCount++ == 0) scan_.transferEncoding = valuePiece;
      break;
    case Field::kConnection:
      if (base::listHasToken(value, "close")) seen.connectionClose = true;
      if (base::listHasToken(value, "keep-alive")) seen.connectionKeepAlive = true;
      break;
    case Field::kExpect:
      if (!seen.expect) {
        seen.expect = true;
        scan_.expect = valuePiece;
      }
      break;
    case Field::kOther:
      break;
  }
}

[[gnu::always_inline]] inline void RequestParser::setHead(const char* buf, size_t headLength,
                                                          bool chunked, uint64_t contentLength,
                                                          bool preface) {
  auto view = [buf](Piece p) { return std::string_view(buf + p.offset, p.length); };
  const Scan& s = scan_;
  RequestHead& h = head_;
  h.request.method = view(s.method);
  h.methodKind = s.methodKind;
  h.request.target = view(s.target);
  h.request.path = view(s.path);
  h.request.query = view(s.query);
  h.request.versionMajor = s.versionMajor;
  h.request.versionMinor = s.versionMinor;
  h.headLength = headLength;
  h.chunked = chunked;
  h.framingInDoubt = false;
  h.contentLength = contentLength;
  h.hasBody = chunked || contentLength > 0;
  h.connectionClose = s.seen.connectionClose;
  h.connectionKeepAlive = s.seen.connectionKeepAlive;
  h.expectContinue = false;
  h.expectationFailed = false;
  h.asteriskTarget = s.asterisk;
  h.http2Preface = preface;
  h.host = s.targetHost.length > 0 ? view(s.targetHost)
           : s.seen.hostCount > 0  ? view(s.host)
                                   : std::string_view();
}

[[gnu::always_inline]] inline ParseStatus RequestParser::finish(const char* buf,
                                                                size_t headLength) {
  // The common head passes every test below at once: one sound Host, no framing header, no
  // expectation, no bad line, version 1.x.
  const Seen& seen = scan_.seen;
  if (seen.hostCount != 1 || !seen.hostValid || seen.transferEncodingCount != 0 ||
      seen.contentLengthCount != 0 || seen.expect || seen.firstBadField != RejectReason::kNone ||
      scan_.versionMajor != 1) {
    return finishTested(buf, headLength);
  }
  setHead(buf, headLength, false, 0, false);
  remember(buf, headLength);
  phase_ = Phase::kDone;
  return ParseStatus::kDone;
}

[[gnu::noinline]] ParseStatus RequestParser::finishTested(const char* buf, size_t headLength) {
  auto view = [buf](Piece p) { return std::string_view(buf + p.offset, p.length); };
  const Scan& s = scan_;
  const Seen& seen = s.seen;
  const bool atLeast11 = isAtLeastHttp11(s.versionMajor, s.versionMinor);
  const bool preface =
      s.methodKind == MethodKind::kPri && s.asterisk && s.versionMajor == 2 && s.versionMinor == 0;

  if (seen.hostCount > 1) return fail(RejectReason::kBadRequest);

  // An HTTP/1.0 request's Transfer-Encoding means nothing; its Content-Length counts.
  bool chunked = false;
  if (atLeast11 && seen.transferEncodingCount > 0) {
    if (seen.transferEncodingCount > 1 ||
        !base::equalsIgnoreCase(view(s.transferEncoding), "chunked")) {
      return fail(RejectReason::kUnsupportedTransferEncoding);
    }
    chunked = true;
  }
  // A Content-Length must be sound even beside chunked framing, which then ignores it: a head
  // whose framing two readers could take two ways is refused rather than guessed at.
  uint64_t contentLength = 0;
  if (seen.contentLengthCount > 0) {
    if (seen.contentLengthsDiffer) return fail(RejectReason::kBadRequest);
    if (!parseContentLength(view(s.contentLength), &contentLength)) {
      return fail(RejectReason::kBadRequest);
    }
    if (chunked) contentLength = 0;
  }

  if (s.versionMajor != 1 && !preface) return fail(RejectReason::kUnsupportedVersion);
  // The bare preface has no header lines; one that has some is a request like any other.
  const bool barePreface = preface && seen.fieldCount == 0;
  if (atLeast11 && seen.hostCount == 0 && s.methodKind != MethodKind::kConnect && !barePreface) {
    return fail(RejectReason::kMissingHost);
  }
  if (seen.hostCount == 1 && !seen.hostValid) return fail(RejectReason::kMalformedHost);
  if (seen.firstBadField != RejectReason::kNone) return fail(seen.firstBadField);

  RequestHead& h = head_;
  setHead(buf, headLength, chunked, contentLength, preface);
  h.framingInDoubt = seen.transferEncodingCount > 0 && (!atLeast11 || seen.contentLengthCount > 0);
  if (seen.expect) {
    const std::string_view expect = view(s.expect);
    if (hasBoundedToken(expect, "100-continue")) {
      h.expectContinue = atLeast11 && h.hasBody;
    } else {
      h.expectationFailed = !expect.empty();
    }
  }
  remember(buf, headLength);
  phase_ = Phase::kDone;
  return ParseStatus::kDone;
}

[[gnu::always_inline]] inline void RequestParser::remember(const char* buf, size_t headLength) {
  // A head finished while another is kept is not that one: its neighbours on the connection
  // likely differ too, so only the memo is dropped here and the next head is kept. Copying every
  // head of such a connection would cost each of them the copy for no answer ever repeated.
  if (memo_.length != 0 || head_.skippedPrefix != 0 || headLength > kMemoBytes) {
    memo_.length = 0;
    return;
  }
  const Scan& s = scan_;
  std::memcpy(memo_.bytes, buf, headLength);
  memo_.length = static_cast<uint32_t>(headLength);
  memo_.method = s.method;
  memo_.target = s.target;
  memo_.path = s.path;
  memo_.query = s.query;
  memo_.host = s.targetHost.length > 0 ? s.targetHost : s.seen.hostCount > 0 ? s.host : Piece{};
}

bool RequestParser::isKept(const char* buf, size_t len) const {
  const size_t n = memo_.length;
  if (n == 0 || len < n) return false;
  // Heads that differ mostly do so early, in their targets: the first bytes are looked at alone.
  if (n >= 16 && std::memcmp(buf, memo_.bytes, 16) != 0) return false;
  return std::memcmp(buf, memo_.bytes, n) == 0;
}

ParseStatus RequestParser::repeat(const char* buf) {
  auto view = [buf](Piece p) { return std::string_view(buf + p.offset, p.length); };
  RequestHead& h = head_;
  h.request.method = view(memo_.method);
  h.request.target = view(memo_.target);
  h.request.path = view(memo_.path);
  h.request.query = view(memo_.query);
  h.host = view(memo_.host);
  h.headLength = memo_.length;
  h.skippedPrefix = 0;
  phase_ = Phase::kDone;
  return ParseStatus::kDone;
}

ParseStatus RequestParser::parse(const char* buf, size_t len) {
  if (phase_ == Phase::kDone) return ParseStatus::kDone;
  if (phase_ == Phase::kBad) return ParseStatus::kBad;
  // A client on a kept connection mostly sends the same head again.
  if (phase_ == Phase::kRequestLine && lineStart_ == 0 && isKept(buf, len)) return repeat(buf);

  if (phase_ == Phase::kPrefix) {
    // Old clients follow a POST body with a stray CRLF. Wait until four bytes are here (or a
    // byte that is not CR/LF) so that a CRLF split across reads is skipped whole.
    size_t n = 0;
    while (n < 4 && n < len && (buf[n] == '\r' || buf[n] == '\n')) ++n;
    if (n == len && n < 4) return ParseStatus::kPartial;
    head_.skippedPrefix = n;
    lineStart_ = scanned_ = n;
    phase_ = Phase::kRequestLine;
  }

  // A line end beyond the limit would make the head too large, so it is not looked for.
  const size_t limit = std::min(len, kMaxHeadBytes);
  size_t at = lineStart_;     // where the line being read begins
  size_t scanned = scanned_;  // no LF in buf[at, scanned)
  if (at >= limit) return partial(at, limit, len);
  // Lines are cut from the bits of a stretch while it holds them whole, and the stretch moves on
  // as they are read. A line with a control byte before its end, or longer than a stretch, is
  // read byte by byte.
  Stretch stretch(buf, at, limit);
  for (;;) {
    const uint64_t stops = stretch.controlFrom(at);
    size_t end = 0;
    size_t next = 0;
    bool plain = false;
    if (stops != 0) {
      end = at + static_cast<size_t>(std::countr_zero(stops));
      if (buf[end] == '\n') {
        next = end + 1;
        plain = true;
      } else if (buf[end] == '\r') {
        if (end + 1 == limit) return partial(at, limit, len);  // the LF may follow
        if (buf[end + 1] == '\n') {
          next = end + 2;
          plain = true;
        }
      }
    } else if (stretch.reachesBound(limit)) {
      return partial(at, limit, len);  // the line's end is not here yet
    } else if (at != stretch.base()) {
      stretch.advance(buf, at, limit);
      continue;
    }
    if (!plain) {
      const void* lf = std::memchr(buf + scanned, '\n', limit - scanned);
      if (lf == nullptr) return partial(at, limit, len);
      const size_t lineEnd = static_cast<size_t>(static_cast<const char*>(lf) - buf);
      next = lineEnd + 1;
      end = lineEnd;
      if (end > at && buf[end - 1] == '\r') --end;
    }

    if (phase_ == Phase::kRequestLine) {
      if (!parseRequestLine(buf, at, end, len)) return fail(RejectReason::kBadRequest);
      phase_ = Phase::kHeaders;
    } else if (end == at) {
      return finish(buf, next);
    } else if (plain ? !parsePlainHeaderLine(buf, at, end, len)
                     : !parseHeaderLine(buf, at, end, len)) {
      return fail(RejectReason::kBadRequest);
    }
    at = scanned = next;
    if (at >= limit) return partial(at, limit, len);
  }
}

ParseStatus RequestParser::partial(size_t lineStart, size_t limit, size_t len) {
  lineStart_ = lineStart;
  scanned_ = limit;
  if (len >= kMaxHeadBytes) return fail(RejectReason::kHeadTooLarge);
  return ParseStatus::kPartial;
}

}  // namespace server
