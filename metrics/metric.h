#pragma once
// The interface of everything a MetricRegistry holds. The registry orders its entries by family,
// then by sortRank(), then by name, and renders them through writeLines() without its own lock,
// so every implementation must be safe to call from any thread at any time.

#include <string_view>

namespace base {
class TextSink;
}

namespace metrics {

class Metric {
 public:
  Metric() = default;
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;
  virtual ~Metric() = default;

  // Writes this metric's lines under `name` (the name it is registered with) to `out`; may write
  // nothing. Never writes metadata lines: the registry does that once per family.
  virtual void writeLines(std::string_view name, base::TextSink& out) const = 0;

  // The type word of the family's "# TYPE" line: "counter", "gauge", "histogram" or "summary".
  [[nodiscard]] virtual std::string_view exposedType() const = 0;

  // The family's help text as its "# HELP" line carries it, escaped; empty for none (the
  // service's own metrics).
  [[nodiscard]] virtual std::string_view help() const { return {}; }

  // Position among the entries of one family: Counter 1, QuantileEntry 2, Summary 3; the other
  // kinds and whole families 1.
  [[nodiscard]] virtual int sortRank() const = 0;

  // The name of the kind, as definition errors show it ("metrics::Counter").
  [[nodiscard]] virtual std::string_view kindName() const = 0;
};

}  // namespace metrics
