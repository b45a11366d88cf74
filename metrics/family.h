#pragma once
// A family of labelled series: one metric name, label names fixed when the family is defined, and
// one series per set of label values, made on the first withLabels() of that set and kept for the
// life of the family. The caller takes a series once and keeps the reference: recording into it
// costs what its kind costs (metrics/counter.h, gauge.h, histogram.h) and never touches the family.
//
// Look-ups take the family's lock: withLabels() of a set that exists hashes the values and finds
// its series; of a new set it also checks the values and the family's bound on series, and makes
// the series. A scrape holds the lock while it renders the family's series (in the order they
// were made), so a look-up waits for at most one family's rendering.
//
// Errors, each thrown before anything changes:
// - DefinitionError "BUG: family %q has label names (...): %d values given" when the number of
//   values differs from the number of label names: a programming error.
// - std::invalid_argument "metrics: label value %q of family %q is not valid UTF-8".
// - SeriesLimitError past maxSeries(): label values taken from outside input can make a family
//   grow without end, and the bound turns that into an error the caller can handle (drop the
//   record, or record into a series kept for "other" values).
//
// Thread safety: every operation is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "metrics/metric.h"

namespace metrics {

// withLabels() of a new label value set in a family that holds maxSeries() series already. Its
// what(): "metrics: family %q holds its limit of %d series; no series for %s".
class SeriesLimitError : public std::length_error {
 public:
  using std::length_error::length_error;
};

class FamilyBase : public Metric {
 public:
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::vector<std::string>& labelNames() const { return labelNames_; }
  [[nodiscard]] std::string_view help() const override { return help_; }
  [[nodiscard]] std::string_view exposedType() const override { return type_; }
  [[nodiscard]] int sortRank() const override { return 1; }

  // The bound on series a family starts with.
  static constexpr std::size_t kDefaultMaxSeries = 10000;

  [[nodiscard]] std::size_t seriesCount() const EXCLUDES(mu_);
  [[nodiscard]] std::size_t maxSeries() const EXCLUDES(mu_);
  // Series made already stay, also when there are more than `n`; only new ones are refused.
  void setMaxSeries(std::size_t n) EXCLUDES(mu_);

  // Every series' lines, in the order the series were made; nothing for a family without series.
  void writeLines(std::string_view name, base::TextSink& out) const override EXCLUDES(mu_);

 protected:
  // `name` and `labelNames` are checked by the registry before.
  FamilyBase(std::string_view name, std::string_view type, std::string_view help,
             std::vector<std::string> labelNames);
  ~FamilyBase() override;

  // The series of `values`, made with newSeries() when it is new; throws as the top says.
  Metric& seriesFor(std::span<const std::string_view> values) EXCLUDES(mu_);

  // Calls f(Metric&) for every series, in the order made, with the family's lock held.
  void forEachSeries(const std::function<void(Metric&)>& f) EXCLUDES(mu_);

 private:
  virtual std::unique_ptr<Metric> newSeries() const = 0;
  // Runs for a new series with the family's lock held, just before it is placed, once nothing
  // else can fail; when it throws, the series is dropped and the family stays as it was.
  virtual void adopted(Metric& /*series*/) {}
  // Writes one series under `name` (the family's name and the series' label part), with the
  // family's lock held; the kind's own writeLines unless a family says otherwise.
  virtual void writeSeries(Metric& series, std::string_view name, base::TextSink& out) const {
    series.writeLines(name, out);
  }

  struct Series {
    std::string key;     // the values, each behind its length, so that no two sets share a key
    std::string labels;  // the series' label part, {a="x",b="y"}, or empty
    std::unique_ptr<Metric> metric;
  };
  // A place of the open-addressed table of series by key: empty while series is null.
  struct Slot {
    std::uint64_t hash = 0;
    const Series* series = nullptr;
  };

  [[nodiscard]] std::uint64_t hashOf(std::span<const std::string_view> values) const;
  [[nodiscard]] const Series* find(std::span<const std::string_view> values,
                                   std::uint64_t hash) const REQUIRES(mu_);
  // Grows the table, if need be, so that one more series fits (this may throw); place() never
  // throws once it has.
  void makeRoomForOneMore() REQUIRES(mu_);
  void place(const Series* series, std::uint64_t hash) REQUIRES(mu_);

  const std::string name_;
  const std::string type_;
  const std::string help_;  // escaped
  const std::vector<std::string> labelNames_;
  // Random per family, so that label values chosen from outside cannot aim at one place.
  const std::uint64_t seed_;
  mutable base::Mutex mu_;
  std::size_t maxSeries_ GUARDED_BY(mu_);
  // Linear probing over a power-of-two size, at most three quarters full.
  std::vector<Slot> table_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Series>> series_ GUARDED_BY(mu_);  // in the order made
};

// A family of series of kind M (Counter, FloatCounter, Gauge, FloatGauge, Histogram or Summary),
// made by the registry (MetricRegistry::counterFamily and the others) and owned by it.
template <typename M>
class Family final : public FamilyBase {
 public:
  // The series of these label values, one per label name in their order; made on first use.
  // Throws as the top of this file says.
  M& withLabels(std::initializer_list<std::string_view> values) {
    return static_cast<M&>(seriesFor(std::span(values.begin(), values.size())));
  }
  M& withLabels(std::span<const std::string_view> values) {
    return static_cast<M&>(seriesFor(values));
  }

  [[nodiscard]] std::string_view kindName() const override { return kindName_; }

  // For the registry only: its family definitions make these. `writeSeries`, when given, writes
  // a series in place of its own writeLines; `adopt`, when given, runs for a new series as it
  // joins the family (when it throws, the series is dropped), and `retire` for every series
  // before the family goes.
  using WriteSeries = std::function<void(M&, std::string_view, base::TextSink&)>;
  template <typename MakeSeries>
  Family(std::string_view name, std::string_view type, std::string_view kindName,
         std::string_view help, std::vector<std::string> labelNames, MakeSeries makeSeries,
         WriteSeries writeSeries = {}, std::function<void(M&)> adopt = {},
         std::function<void(M&)> retire = {})
      : FamilyBase(name, type, help, std::move(labelNames)),
        kindName_(kindName),
        makeSeries_(std::move(makeSeries)),
        writeSeries_(std::move(writeSeries)),
        adopt_(std::move(adopt)),
        retire_(std::move(retire)) {}
  ~Family() override {
    if (retire_) forEachSeries([this](Metric& m) { retire_(static_cast<M&>(m)); });
  }

 private:
  std::unique_ptr<Metric> newSeries() const override { return makeSeries_(); }
  void adopted(Metric& series) override {
    if (adopt_) adopt_(static_cast<M&>(series));
  }
  void writeSeries(Metric& series, std::string_view name, base::TextSink& out) const override {
    if (writeSeries_) {
      writeSeries_(static_cast<M&>(series), name, out);
    } else {
      series.writeLines(name, out);
    }
  }

  const std::string kindName_;
  const std::function<std::unique_ptr<M>()> makeSeries_;
  const WriteSeries writeSeries_;
  const std::function<void(M&)> adopt_;
  const std::function<void(M&)> retire_;
};

}  // namespace metrics
