#include "server/chunked.h"

#include <algorithm>

#include "base/ascii.h"

namespace server {
namespace {

constexpr int kMaxSizeLine = 4'095;      // bytes before CRLF
constexpr int kMaxTrailerBytes = 4'096;  // the whole trailer section, line ends included
constexpr uint64_t kMaxExcess = 16 * 1024;
constexpr int kMaxSizeDigits = 16;  // a 64-bit size

constexpr bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

}  // namespace

// Called on the LF of a chunk-size line, with chunkLeft_ holding the declared size.
ChunkedDiscarder::Status ChunkedDiscarder::endSizeLine() {
  if (chunkLeft_ > limit_ - dropped_) {
    state_ = State::kTooLarge;
    return Status::kTooLarge;
  }
  // A client that sends one byte per chunk with a long extension on each makes us read far more
  // framing than data; a little of that is fine, a lot is an attack.
  excess_ += static_cast<uint64_t>(lineBytes_) + 2;
  const uint64_t credit = chunkLeft_ >= kMaxExcess ? excess_ : 16 + 2 * chunkLeft_;
  excess_ -= std::min(excess_, credit);
  if (excess_ > kMaxExcess) {
    state_ = State::kBad;
    return Status::kBad;
  }
  lineBytes_ = 0;
  if (chunkLeft_ == 0) {
    state_ = State::kTrailerStart;
  } else {
    state_ = State::kData;
  }
  return Status::kNeedMore;
}

ChunkedDiscarder::Status ChunkedDiscarder::feed(const char* data, size_t len, size_t* consumed) {
  size_t i = 0;
  auto stop = [&](Status status, State state) {
    state_ = state;
    *consumed = i;
    return status;
  };
  auto bad = [&] { return stop(Status::kBad, State::kBad); };

  while (i < len) {
    switch (state_) {
      case State::kDone:
        return stop(Status::kDone, State::kDone);
      case State::kBad:
        return bad();
      case State::kTooLarge:
        return stop(Status::kTooLarge, State::kTooLarge);

      case State::kData: {
        const uint64_t take = std::min<uint64_t>(chunkLeft_, len - i);
        chunkLeft_ -= take;
        dropped_ += take;
        i += static_cast<size_t>(take);
        if (chunkLeft_ == 0) state_ = State::kDataCr;
        continue;
      }
      default:
        break;
    }

    const char c = data[i++];
    switch (state_) {
      case State::kSize:
      case State::kSizeBlank:
      case State::kExtension:
        if (c != '\r' && ++lineBytes_ > kMaxSizeLine) return bad();
        if (c == '\r') {
          if (digits_ == 0) return bad();
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          return bad();
        } else if (state_ == State::kExtension) {
          // Extensions are dropped unread, but a control byte in one is no token nor quoted
          // text: framing that another reader could split elsewhere.
          if (c != '\t' && isControl(c)) return bad();
        } else if (c == ';') {
          // Blanks may come before the ';' as well as after it.
          if (digits_ == 0) return bad();
          state_ = State::kExtension;
        } else if (c == ' ' || c == '\t') {
          if (digits_ == 0) return bad();
          state_ = State::kSizeBlank;
        } else {
          const int digit = base::hexDigitValue(c);
          if (digit < 0 || state_ == State::kSizeBlank || digits_ == kMaxSizeDigits) return bad();
          chunkLeft_ = (chunkLeft_ << 4) | static_cast<uint64_t>(digit);
          ++digits_;
        }
        break;
      case State::kSizeLf: {
        if (c != '\n') return bad();
        digits_ = 0;
        const Status status = endSizeLine();
        if (status != Status::kNeedMore) {
          *consumed = i;
          return status;
        }
        break;
      }
      case State::kDataCr:
        if (c != '\r') return bad();
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (c != '\n') return bad();
        chunkLeft_ = 0;
        state_ = State::kSize;
        break;
      case State::kTrailerStart:
      case State::kTrailerLine:
        if (++lineBytes_ > kMaxTrailerBytes) return bad();
        if (c == '\r') {
          if (state_ == State::kTrailerStart) {
            state_ = State::kEndLf;
          } else {
            if (!lineHasColon_) return bad();
            state_ = State::kTrailerLf;
          }
        } else if (c == '\n') {
          return bad();
        } else if (state_ == State::kTrailerStart) {
          // A trailer line begins with its name: never a blank (no folding) nor its colon.
          if (!base::isTokenByte(c)) return bad();
          lineHasColon_ = false;
          state_ = State::kTrailerLine;
        } else if (lineHasColon_) {
          // The value, held to the head's rule: no control byte but tab, no DEL.
          if (c != '\t' && isControl(c)) return bad();
        } else if (c == ':') {
          lineHasColon_ = true;
        } else if (!base::isTokenByte(c)) {
          // The name is a token up to the colon, as in the head.
          return bad();
        }
        break;
      case State::kTrailerLf:
        if (c != '\n') return bad();
        if (++lineBytes_ > kMaxTrailerBytes) return bad();
        state_ = State::kTrailerStart;
        break;
      case State::kEndLf:
        if (c != '\n') return bad();
        return stop(Status::kDone, State::kDone);
      default:
        return bad();
    }
  }
  *consumed = i;
  switch (state_) {
    case State::kDone:
      return Status::kDone;
    case State::kBad:
      return Status::kBad;
    case State::kTooLarge:
      return Status::kTooLarge;
    default:
      return Status::kNeedMore;
  }
}

}  // namespace server
