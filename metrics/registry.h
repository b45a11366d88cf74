#pragma once
// MetricRegistry: the metrics of one registry by name, and the writer of their exposition text.
//
// Entries are registered once and live as long as the registry; nothing removes one. A write
// refreshes the summaries' quantiles, puts the entries in write order (family, then kind rank
// Counter < QuantileEntry < Summary, then whole name, all bytewise on unsigned bytes), renders
// every entry with "# HELP"/"# TYPE" once per run of a family while the MetadataSwitch is on, and
// hands the whole text to the sink in one write.
//
// A library user defines labelled families (counterFamily and the others below) and takes series
// from them; their names follow the text format's rules (metrics/label_rules.h) rather than the
// service's check, and their "# HELP" lines carry the family's help text. Collectors added with
// addCollector write after the registry's entries, in the order added, into the same one write.
//
// Thread safety: every operation is safe from any thread. The registry lock guards the map, the
// entry list and the summary list; it is held for look-ups, registration, the quantile refresh,
// the sort and the copy of the list, never while entries render or the sink is written.
// Lock order: the registry lock before the RotationTable lock and before any summary's lock.

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "metrics/family.h"
#include "metrics/metric.h"
#include "metrics/rotation_table.h"
#include "metrics/summary.h"

namespace base {
class TextSink;
}

namespace metrics {

class Collector;
class Counter;
class FloatCounter;
class FloatGauge;
class Gauge;
class Histogram;

class MetricRegistry {
 public:
  static constexpr std::chrono::nanoseconds kDefaultWindow = std::chrono::minutes(5);
  // 0.5, 0.9, 0.97, 0.99 and 1.
  [[nodiscard]] static std::vector<double> defaultQuantiles();

  // A registry whose summaries rotate in RotationTable::processWide().
  MetricRegistry();
  // A registry whose summaries join `rotationTable`, which must outlive it.
  explicit MetricRegistry(RotationTable& rotationTable);
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;
  // Takes this registry's summaries out of its rotation table. The process-wide registries are
  // never destroyed; private ones (tests) must not be written or recorded into meanwhile.
  ~MetricRegistry();

  // The Counter registered under `name`, created and registered on first use; the registry owns
  // it. Throws DefinitionError: "BUG: invalid metric name %q: %s" when a new name fails
  // checkMetricName, "BUG: metric %q isn't a Counter. It is %T" when the name holds another kind.
  Counter& ensureCounter(std::string_view name) EXCLUDES(mu_);

  // A new Summary with the default window and quantiles.
  Summary& createSummary(std::string_view name) EXCLUDES(mu_);
  // A new Summary under `name`, registered with one QuantileEntry per quantile (named with
  // addLabel and quantile="<q>"), and added to the rotation table; the first summary of a window
  // starts its rotation task (a window of zero or less never rotates). The registry owns it. Throws
  // DefinitionError for an invalid name, a quantile outside [0, 1] or a name already registered
  // ("BUG: metric %q is already registered"); a failure after the summary's own entry was
  // registered leaves what was registered in place.
  Summary& createSummary(std::string_view name, std::chrono::nanoseconds window,
                         std::vector<double> quantiles) EXCLUDES(mu_);

  // A new family of counters, floating-point counters, gauges or floating-point gauges under
  // `name`, with its help text (any valid UTF-8; may be empty) and its label names (none for a
  // family of one series, taken with withLabels({})); the registry owns it. It starts with a bound
  // of FamilyBase::kDefaultMaxSeries series. Throws DefinitionError: "BUG: invalid metric name %q:
  // %s" for a name that is not [a-zA-Z_:][a-zA-Z0-9_:]*, "BUG: family %q: %s" for help text that
  // is not valid UTF-8 and for a label name that is not [a-zA-Z_][a-zA-Z0-9_]*, starts with "__"
  // or is given twice, and "BUG: metric %q
  // is already registered" for a name this registry has already, as a metric or as the family of
  // one.
  Family<Counter>& counterFamily(std::string_view name, std::string_view help,
                                 std::vector<std::string> labelNames = {}) EXCLUDES(mu_);
  Family<FloatCounter>& floatCounterFamily(std::string_view name, std::string_view help,
                                           std::vector<std::string> labelNames = {}) EXCLUDES(mu_);
  Family<Gauge>& gaugeFamily(std::string_view name, std::string_view help,
                             std::vector<std::string> labelNames = {}) EXCLUDES(mu_);
  Family<FloatGauge>& floatGaugeFamily(std::string_view name, std::string_view help,
                                       std::vector<std::string> labelNames = {}) EXCLUDES(mu_);
  // The same for histograms with these bucket bounds (see HistogramBuckets, which throws its own
  // DefinitionError for bad bounds); the label name "le" is refused, as the buckets use it.
  Family<Histogram>& histogramFamily(std::string_view name, std::string_view help,
                                     std::vector<double> upperBounds,
                                     std::vector<std::string> labelNames = {}) EXCLUDES(mu_);

  // The same for summaries with this window and these quantiles (each in [0, 1]; see Summary),
  // which rotate in this registry's rotation table. A series writes its quantile lines
  // <name>{<labels>,quantile="<q>"} (none while its window is empty), then its _sum and _count.
  Family<Summary>& summaryFamily(std::string_view name, std::string_view help,
                                 std::vector<std::string> labelNames = {},
                                 std::chrono::nanoseconds window = kDefaultWindow,
                                 std::vector<double> quantiles = defaultQuantiles()) EXCLUDES(mu_);

  // Writes `collector` after this registry from the next write on. It must outlive the
  // registry. A collector added to a registry that writeExposition writes with its blocks appears
  // twice.
  void addCollector(const Collector& collector) EXCLUDES(mu_);

  // Writes every entry's lines to `out` with one write; zero bytes when nothing renders.
  // Warm, it allocates nothing: its copies and buffers are the calling thread's, kept for reuse,
  // so `out` must not write a registry from inside its own write().
  void writeRegistry(base::TextSink& out) EXCLUDES(mu_);

 private:
  struct RegistryEntry {
    std::string name;
    std::string_view family;  // a prefix of name
    int rank;
    std::unique_ptr<Metric> metric;
  };

  // Registers `metric` under `name`; throws "BUG: metric %q is already registered", also when
  // the name's family is a family defined by the family definitions.
  Metric& registerEntry(std::string name, std::unique_ptr<Metric> metric) REQUIRES(mu_);
  // Takes back the entry registerEntry() made last, before anything else saw it.
  void dropLastEntry() REQUIRES(mu_);

  // Throws "BUG: metric %q would share line names with %q" when `family` (of kind `type`) and a
  // registered family would write lines of one name; `isFamily` for a family defined as one.
  void refuseSharedLineNames(std::string_view family, std::string_view type, bool isFamily)
      REQUIRES(mu_);

  // Registers a family whose name and label names were checked; throws as counterFamily says.
  Metric& registerFamily(std::string_view name, std::unique_ptr<Metric> family) EXCLUDES(mu_);

  static bool inWriteOrder(const RegistryEntry* a, const RegistryEntry* b);

  RotationTable& rotationTable_;
  base::Mutex mu_ ACQUIRED_BEFORE(RotationTable::mu_, Summary::mu_);
  // Keys view the names held by the entries, which never move.
  std::map<std::string_view, std::unique_ptr<RegistryEntry>> byName_ GUARDED_BY(mu_);
  // Registration order until the first write, write order afterwards.
  std::vector<const RegistryEntry*> entries_ GUARDED_BY(mu_);
  // Creation order.
  std::vector<Summary*> summaries_ GUARDED_BY(mu_);
  // The names of the families the family definitions made.
  std::set<std::string, std::less<>> families_ GUARDED_BY(mu_);
  // In the order added.
  std::vector<const Collector*> collectors_ GUARDED_BY(mu_);
};

}  // namespace metrics
