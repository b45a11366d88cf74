#pragma once
// The reservoir's random generator: PCG32, a 64-bit state stepped as s' = s * kMultiplier +
// kIncrement, each draw a 32-bit output of the state before the step. Fast and good enough to pick
// reservoir places.
//
// Stepping is affine, so k steps at once are one multiply and one add, s * M_k + I_k, with M_k
// and I_k worked out in at most 64 doublings (jump(k)). That lets a draw at any distance from the
// start be made without the draws before it, and several states be stepped side by side.
//
// The static functions are pure, safe from any thread; a Pcg32 object belongs to one user.

#include <cstdint>

namespace metrics {

class Pcg32 {
 public:
  static constexpr uint64_t kMultiplier = 6364136223846793005ULL;
  static constexpr uint64_t kIncrement = 1442695040888963407ULL;

  // k steps at once: the state s goes to s * multiplier + increment.
  struct Jump {
    uint64_t multiplier;
    uint64_t increment;
    // This jump, then `next`.
    [[nodiscard]] constexpr Jump then(Jump next) const {
      return {multiplier * next.multiplier, increment * next.multiplier + next.increment};
    }
  };

  [[nodiscard]] static constexpr Jump jump(uint64_t k) {
    Jump result{1, 0};
    Jump power{kMultiplier, kIncrement};
    for (; k != 0; k >>= 1) {
      if ((k & 1) != 0) result = result.then(power);
      power = power.then(power);
    }
    return result;
  }

  [[nodiscard]] static constexpr uint64_t advance(uint64_t state, Jump j) {
    return state * j.multiplier + j.increment;
  }

  // The draw made from `state` (the state before its step).
  [[nodiscard]] static constexpr uint32_t output(uint64_t state) {
    const auto xorShifted = static_cast<uint32_t>(((state >> 18u) ^ state) >> 27u);
    const auto rot = static_cast<uint32_t>(state >> 59u);
    return (xorShifted >> rot) | (xorShifted << ((-rot) & 31u));
  }

  constexpr explicit Pcg32(uint64_t state) : state_(state) {}

  // The next draw; steps the state once.
  constexpr uint32_t next() {
    const uint64_t old = state_;
    state_ = advance(old, {kMultiplier, kIncrement});
    return output(old);
  }
  [[nodiscard]] constexpr uint64_t state() const { return state_; }

 private:
  uint64_t state_;
};

}  // namespace metrics
