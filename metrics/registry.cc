#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/quote.h"
#include "base/text_sink.h"
#include "metrics/collector.h"
#include "metrics/counter.h"
#include "metrics/definition_error.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/label_rules.h"
#include "metrics/lines.h"
#include "metrics/metric.h"
#include "metrics/metric_name.h"
#include "metrics/sample_line.h"

namespace metrics {
namespace {

DefinitionError invalidName(std::string_view name, std::string_view message) {
  std::string m = base::withQuoted("BUG: invalid metric name ", name);
  m.append(": ");
  m.append(message);
  return DefinitionError(m);
}

DefinitionError alreadyRegistered(std::string_view name) {
  return DefinitionError(base::withQuoted("BUG: metric ", name) + " is already registered");
}

// The names a kind writes its lines under besides its family's own: a histogram's buckets, sum
// and count, a summary's sum and count.
constexpr std::string_view kLineSuffixes[] = {"_bucket", "_sum", "_count"};

bool writesLineSuffix(std::string_view type, std::string_view suffix) {
  return type == "histogram" || (type == "summary" && suffix != "_bucket");
}

DefinitionError sharesLineNames(std::string_view name, std::string_view other) {
  return DefinitionError(base::withQuoted(
      base::withQuoted("BUG: metric ", name) + " would share line names with ", other));
}

void checkFamily(std::string_view name, std::string_view help,
                 const std::vector<std::string>& labels, bool isHistogram) {
  if (auto m = checkFamilyName(name)) throw invalidName(name, *m);
  const std::string prefix = base::withQuoted("BUG: family ", name) + ": ";
  // A scraper refuses a whole text whose "# HELP" line is not UTF-8.
  if (!isValidUtf8(help)) throw DefinitionError(prefix + "help text is not valid UTF-8");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (auto m = checkLabelName(labels[i])) throw DefinitionError(prefix + *m);
    if (isHistogram && labels[i] == "le") {
      throw DefinitionError(prefix + "label name \"le\" is the histogram buckets' own");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (labels[j] == labels[i]) {
        throw DefinitionError(base::withQuoted(prefix + "label name ", labels[i]) + " given twice");
      }
    }
  }
}

template <typename M>
std::unique_ptr<Family<M>> newFamily(std::string_view name, std::string_view type,
                                     std::string_view kind, std::string_view help,
                                     std::vector<std::string> labelNames) {
  checkFamily(name, help, labelNames, false);
  return std::make_unique<Family<M>>(name, type, kind, help, std::move(labelNames),
                                     [] { return std::make_unique<M>(); });
}

}  // namespace

std::vector<double> MetricRegistry::defaultQuantiles() {
  return {0.5, 0.9, 0.97, 0.99, 1};
}

MetricRegistry::MetricRegistry() : MetricRegistry(RotationTable::processWide()) {}

MetricRegistry::MetricRegistry(RotationTable& rotationTable) : rotationTable_(rotationTable) {}

MetricRegistry::~MetricRegistry() {
  for (const Summary* summary : summaries_) rotationTable_.remove(*summary);
}

Metric& MetricRegistry::registerEntry(std::string name, std::unique_ptr<Metric> metric) {
  if (byName_.find(name) != byName_.end()) throw alreadyRegistered(name);
  // A family defined as one owns every name of its family.
  const std::string_view family = familyOf(name);
  if (families_.find(family) != families_.end()) throw alreadyRegistered(family);
  refuseSharedLineNames(family, metric->exposedType(), false);
  auto entry = std::make_unique<RegistryEntry>();
  entry->name = std::move(name);
  entry->family = familyOf(entry->name);
  entry->rank = metric->sortRank();
  entry->metric = std::move(metric);
  RegistryEntry* e = entry.get();
  byName_.emplace(e->name, std::move(entry));
  entries_.push_back(e);
  return *e->metric;
}

Counter& MetricRegistry::ensureCounter(std::string_view name) {
  Metric* found = nullptr;
  {
    base::MutexLock lock(mu_);
    const auto it = byName_.find(name);
    if (it != byName_.end()) found = it->second->metric.get();
  }
  if (found == nullptr) {
    if (auto m = checkMetricName(name)) throw invalidName(name, *m);
    auto counter = std::make_unique<Counter>();
    base::MutexLock lock(mu_);
    // Another thread may have registered the name meanwhile; then its metric wins.
    const auto it = byName_.find(name);
    found = it != byName_.end() ? it->second->metric.get()
                                : &registerEntry(std::string(name), std::move(counter));
  }
  // Entries never leave the registry, so the metric outlives the lock.
  if (auto* counter = dynamic_cast<Counter*>(found)) return *counter;
  std::string m = base::withQuoted("BUG: metric ", name);
  m.append(" isn't a Counter. It is ");
  m.append(found->kindName());
  throw DefinitionError(m);
}

Summary& MetricRegistry::createSummary(std::string_view name) {
  return createSummary(name, kDefaultWindow, defaultQuantiles());
}

Summary& MetricRegistry::createSummary(std::string_view name, std::chrono::nanoseconds window,
                                       std::vector<double> quantiles) {
  if (auto m = checkMetricName(name)) throw invalidName(name, *m);
  auto owned = std::make_unique<Summary>(window, std::move(quantiles));
  Summary& summary = *owned;

  base::MutexLock lock(mu_);
  summaries_.reserve(summaries_.size() + 1);
  registerEntry(std::string(name), std::move(owned));
  // A summary that cannot join the rotation (no thread for its window's task) is not kept: its
  // name is free again, and no registered summary is one that never rotates.
  try {
    rotationTable_.add(summary);
  } catch (...) {
    dropLastEntry();
    throw;
  }
  // Listed before its quantile entries are registered: should one of them be refused, those
  // already registered still get refreshed values, and the destructor still finds the summary.
  summaries_.push_back(&summary);
  const std::vector<double>& qs = summary.quantiles();
  for (size_t i = 0; i < qs.size(); ++i) {
    registerEntry(addLabel(name, quantileLabel(qs[i])),
                  std::make_unique<QuantileEntry>(summary, i));
  }
  return summary;
}

void MetricRegistry::dropLastEntry() {
  const RegistryEntry* e = entries_.back();
  entries_.pop_back();
  byName_.erase(byName_.find(e->name));
}

Metric& MetricRegistry::registerFamily(std::string_view name, std::unique_ptr<Metric> family) {
  base::MutexLock lock(mu_);
  for (const RegistryEntry* e : entries_) {
    if (e->family == name) throw alreadyRegistered(name);
  }
  refuseSharedLineNames(name, family->exposedType(), true);
  Metric& m = registerEntry(std::string(name), std::move(family));
  families_.emplace(name);
  return m;
}

// A family beside another whose lines it would write under (x_count beside a histogram x, or a
// histogram x beside x_count) makes a text a scraper refuses whole. Between the service's own
// kinds (ensureCounter, createSummary) names are only refused when equal, so the check there is
// against the families defined as families; a new family is checked against every entry.
void MetricRegistry::refuseSharedLineNames(std::string_view family, std::string_view type,
                                           bool isFamily) {
  for (const std::string_view suffix : kLineSuffixes) {
    const bool asLines = family.ends_with(suffix);
    const std::string_view stem = family.substr(0, family.size() - suffix.size());
    const bool hasLines = writesLineSuffix(type, suffix);
    if (!asLines && !hasLines) continue;
    for (const RegistryEntry* e : entries_) {
      if (!isFamily && families_.find(e->family) == families_.end()) continue;
      if (asLines && e->family == stem && writesLineSuffix(e->metric->exposedType(), suffix)) {
        throw sharesLineNames(family, stem);
      }
      if (hasLines && e->family.size() == family.size() + suffix.size() &&
          e->family.starts_with(family) && e->family.ends_with(suffix)) {
        throw sharesLineNames(family, e->family);
      }
    }
  }
}

Family<Counter>& MetricRegistry::counterFamily(std::string_view name, std::string_view help,
                                               std::vector<std::string> labelNames) {
  auto family = newFamily<Counter>(name, "counter", "metrics::Family<metrics::Counter>", help,
                                   std::move(labelNames));
  return static_cast<Family<Counter>&>(registerFamily(name, std::move(family)));
}

Family<FloatCounter>& MetricRegistry::floatCounterFamily(std::string_view name,
                                                         std::string_view help,
                                                         std::vector<std::string> labelNames) {
  auto family = newFamily<FloatCounter>(name, "counter", "metrics::Family<metrics::FloatCounter>",
                                        help, std::move(labelNames));
  return static_cast<Family<FloatCounter>&>(registerFamily(name, std::move(family)));
}

Family<Gauge>& MetricRegistry::gaugeFamily(std::string_view name, std::string_view help,
                                           std::vector<std::string> labelNames) {
  auto family = newFamily<Gauge>(name, "gauge", "metrics::Family<metrics::Gauge>", help,
                                 std::move(labelNames));
  return static_cast<Family<Gauge>&>(registerFamily(name, std::move(family)));
}

Family<FloatGauge>& MetricRegistry::floatGaugeFamily(std::string_view name, std::string_view help,
                                                     std::vector<std::string> labelNames) {
  auto family = newFamily<FloatGauge>(name, "gauge", "metrics::Family<metrics::FloatGauge>", help,
                                      std::move(labelNames));
  return static_cast<Family<FloatGauge>&>(registerFamily(name, std::move(family)));
}

Family<Histogram>& MetricRegistry::histogramFamily(std::string_view name, std::string_view help,
                                                   std::vector<double> upperBounds,
                                                   std::vector<std::string> labelNames) {
  checkFamily(name, help, labelNames, true);
  auto buckets = std::make_shared<const HistogramBuckets>(std::move(upperBounds));
  auto family = std::make_unique<Family<Histogram>>(
      name, "histogram", "metrics::Family<metrics::Histogram>", help, std::move(labelNames),
      [buckets] { return std::make_unique<Histogram>(buckets); });
  return static_cast<Family<Histogram>&>(registerFamily(name, std::move(family)));
}

Family<Summary>& MetricRegistry::summaryFamily(std::string_view name, std::string_view help,
                                               std::vector<std::string> labelNames,
                                               std::chrono::nanoseconds window,
                                               std::vector<double> quantiles) {
  checkFamily(name, help, labelNames, false);
  for (const std::string& label : labelNames) {
    if (label == "quantile") {
      throw DefinitionError(
          base::withQuoted("BUG: family ", name, ": label name \"quantile\" is the summary's own"));
    }
  }
  {
    const Summary check(window, quantiles);  // refuses a quantile outside [0, 1] up front
  }
  auto labels = std::make_shared<std::vector<std::string>>();
  for (const double q : quantiles) labels->push_back(quantileLabel(q));
  RotationTable& table = rotationTable_;
  auto family = std::make_unique<Family<Summary>>(
      name, "summary", "metrics::Family<metrics::Summary>", help, std::move(labelNames),
      [window, quantiles] { return std::make_unique<Summary>(window, quantiles); },
      [labels](Summary& summary, std::string_view seriesName, base::TextSink& out) {
        // The family's lock is held, which orders before the summary's own.
        summary.refreshQuantiles();
        const NameParts parts = splitName(seriesName);
        LineText lines;
        for (std::size_t i = 0; i < labels->size(); ++i) {
          const double v = summary.quantileValue(i);
          if (std::isnan(v)) continue;
          lines.appendSample(
              {.family = parts.family, .labels = parts.labels, .label = (*labels)[i]},
              SampleValue::floating(v));
        }
        lines.flush(out);
        summary.writeLines(seriesName, out);
      },
      // Joins the rotation only as it becomes the family's: a series made in a lost race is
      // dropped without ever having been in the table.
      [&table](Summary& summary) { table.add(summary); },
      [&table](Summary& summary) { table.remove(summary); });
  return static_cast<Family<Summary>&>(registerFamily(name, std::move(family)));
}

void MetricRegistry::addCollector(const Collector& collector) {
  base::MutexLock lock(mu_);
  collectors_.push_back(&collector);
}

bool MetricRegistry::inWriteOrder(const RegistryEntry* a, const RegistryEntry* b) {
  // string_view comparison is char_traits<char>::compare: bytewise on unsigned bytes, and a text
  // sorts before every longer text that begins with it.
  if (const int c = a->family.compare(b->family); c != 0) return c < 0;
  if (a->rank != b->rank) return a->rank < b->rank;
  return a->name < b->name;
}

void MetricRegistry::writeRegistry(base::TextSink& out) {
  // This thread's copy of the entry list and render buffers. Concurrent writes each use their
  // own; reuse keeps a warm write free of allocation. Nothing here calls writeRegistry again.
  struct Scratch {
    std::vector<const RegistryEntry*> entries;
    std::vector<const Collector*> collectors;
    base::StringSink text;   // the registry's whole text
    base::StringSink lines;  // one entry's lines, while metadata is on
  };
  static thread_local Scratch scratch;
  scratch.entries.clear();
  scratch.text.clear();

  {
    base::MutexLock lock(mu_);
    for (Summary* summary : summaries_) summary->refreshQuantiles();
    if (!std::is_sorted(entries_.begin(), entries_.end(), inWriteOrder)) {
      std::sort(entries_.begin(), entries_.end(), inWriteOrder);
    }
    scratch.entries.assign(entries_.begin(), entries_.end());
    scratch.collectors.assign(collectors_.begin(), collectors_.end());
  }

  bool haveFamily = false;
  std::string_view previousFamily;
  for (const RegistryEntry* entry : scratch.entries) {
    if (!MetadataSwitch::isOn()) {
      entry->metric->writeLines(entry->name, scratch.text);
      continue;
    }
    scratch.lines.clear();
    entry->metric->writeLines(entry->name, scratch.lines);
    if (scratch.lines.text().empty()) continue;
    if (!haveFamily || entry->family != previousFamily) {
      writeMetadataLines(scratch.text, entry->family, entry->metric->exposedType(),
                         entry->metric->help());
      previousFamily = entry->family;
      haveFamily = true;
    }
    scratch.text.write(scratch.lines.text());
  }

  for (const Collector* collector : scratch.collectors) collector->collect(scratch.text);

  if (!scratch.text.text().empty()) out.write(scratch.text.text());
}

}  // namespace metrics
