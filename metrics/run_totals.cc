#include "metrics/run_totals.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace metrics {

void RunTotals::take(std::span<const double> values, uint64_t offset) {
  // x + 2^52 - 2^52 is x rounded to a whole number, for 0 <= x < 2^52 (larger values and NaN give
  // nonsense here, and addOnGrid() rejects them by the extremes and the NaN they leave in `whole`).
  // Comparisons with NaN are false, so a NaN moves neither extreme nor `offGrid`.
  constexpr double kTwo52 = 4503599627370496.0;
  const double grid = scale;
  auto takeOne = [grid](double v, double& high, double& low, double& sum, double& off) {
    high = v > high ? v : high;
    low = v < low ? v : low;
    const double x = v * grid;
    const double rounded = (x + kTwo52) - kTwo52;
    sum += rounded;
    const double distance = std::fabs(x - rounded);
    off = distance > off ? distance : off;
  };
  size_t i = 0;
  for (; i < values.size() && (offset + i) % 4 != 0; ++i) {
    const size_t k = (offset + i) % 4;
    takeOne(values[i], maximum[k], minimum[k], whole[k], offGrid[k]);
  }
  // Whole groups of four, lane k taking the group's k-th value, in registers.
#if defined(__SSE2__)
  // Two lanes per register. maxpd(a, b) and minpd(a, b) are a > b ? a : b and a < b ? a : b,
  // exactly takeOne's comparisons, NaN and signed zeros included.
  const __m128d scale2 = _mm_set1_pd(grid), two52 = _mm_set1_pd(kTwo52);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  __m128d hiA = _mm_loadu_pd(&maximum[0]), hiB = _mm_loadu_pd(&maximum[2]);
  __m128d loA = _mm_loadu_pd(&minimum[0]), loB = _mm_loadu_pd(&minimum[2]);
  __m128d whA = _mm_loadu_pd(&whole[0]), whB = _mm_loadu_pd(&whole[2]);
  __m128d offA = _mm_loadu_pd(&offGrid[0]), offB = _mm_loadu_pd(&offGrid[2]);
  auto takeTwo = [&](__m128d v, __m128d& high, __m128d& low, __m128d& sum, __m128d& off) {
    high = _mm_max_pd(v, high);
    low = _mm_min_pd(v, low);
    const __m128d x = _mm_mul_pd(v, scale2);
    const __m128d rounded = _mm_sub_pd(_mm_add_pd(x, two52), two52);
    sum = _mm_add_pd(sum, rounded);
    off = _mm_max_pd(_mm_and_pd(_mm_sub_pd(x, rounded), magnitude), off);
  };
  for (; i + 4 <= values.size(); i += 4) {
    takeTwo(_mm_loadu_pd(&values[i]), hiA, loA, whA, offA);
    takeTwo(_mm_loadu_pd(&values[i + 2]), hiB, loB, whB, offB);
  }
  _mm_storeu_pd(&maximum[0], hiA), _mm_storeu_pd(&maximum[2], hiB);
  _mm_storeu_pd(&minimum[0], loA), _mm_storeu_pd(&minimum[2], loB);
  _mm_storeu_pd(&whole[0], whA), _mm_storeu_pd(&whole[2], whB);
  _mm_storeu_pd(&offGrid[0], offA), _mm_storeu_pd(&offGrid[2], offB);
#else
  for (; i + 4 <= values.size(); i += 4) {
    for (size_t k = 0; k < 4; ++k)
      takeOne(values[i + k], maximum[k], minimum[k], whole[k], offGrid[k]);
  }
#endif
  for (; i < values.size(); ++i) {
    const size_t k = (offset + i) % 4;
    takeOne(values[i], maximum[k], minimum[k], whole[k], offGrid[k]);
  }
}

double gridScaleOf(double sum) {
  // The biased exponent E (with the sign bit above it, so negative sums count as huge): e = E -
  // 1023, and 2^(52-e) has the biased exponent 2098 - E, a double for 52 <= E <= 2046.
  const uint64_t biased = std::bit_cast<uint64_t>(sum) >> 52;
  if (biased < 52 || biased > 2046) return 0;
  return std::bit_cast<double>((2098 - biased) << 52);
}

bool RunTotals::addOnGrid(double& sum) const {
  constexpr double kTwo52 = 4503599627370496.0;
  constexpr double kTwo53 = 9007199254740992.0;
  if (scale == 0 || gridScaleOf(sum) != scale) return false;
  // Every value a number in [0, 2^e), so that each x = v * scale is below 2^52 and was rounded
  // right (an empty run passes: its extremes are infinities the wrong way round).
  const SampleStore::Extremes e = extremes();
  if (!(e.minimum >= 0 && e.maximum * scale < kTwo52)) return false;
  // None half-way, where the rounding of sum + v would depend on the sum's last bit.
  for (const double off : offGrid) {
    if (!(off < 0.5)) return false;
  }
  // Whole numbers below 2^53 add exactly; a total beyond leaves the binade (or was rounded on the
  // way, which only happens past 2^53 as well). A NaN value left NaN here and fails too.
  const double total = sum * scale + ((whole[0] + whole[1]) + (whole[2] + whole[3]));
  if (!(total < kTwo53)) return false;
  sum = total / scale;
  return true;
}

SampleStore::Extremes RunTotals::extremes() const {
  SampleStore::Extremes e{minimum[0], maximum[0]};
  for (int k = 1; k < 4; ++k) {
    e.maximum = maximum[k] > e.maximum ? maximum[k] : e.maximum;
    e.minimum = minimum[k] < e.minimum ? minimum[k] : e.minimum;
  }
  return e;
}

}  // namespace metrics
