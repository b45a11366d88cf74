#include "metrics/family.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

#include "base/quote.h"
#include "base/text_sink.h"
#include "metrics/definition_error.h"
#include "metrics/label_rules.h"
#include "metrics/number_form.h"

namespace metrics {
namespace {

// The look-up key of a value set: each value behind its length as four bytes.
void buildKey(std::string& key, std::span<const std::string_view> values) {
  key.clear();
  for (const std::string_view v : values) {
    const auto n = static_cast<uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(v);
  }
}

std::uint64_t randomSeed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

std::uint64_t load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::uint32_t load32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether `key` (as buildKey makes it) holds exactly `values`.
bool keyHolds(std::string_view key, std::span<const std::string_view> values) {
  for (const std::string_view v : values) {
    uint32_t n;
    if (key.size() < sizeof n) return false;
    std::memcpy(&n, key.data(), sizeof n);
    key.remove_prefix(sizeof n);
    if (n != v.size() || key.substr(0, n) != v) return false;
    key.remove_prefix(n);
  }
  return key.empty();
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

std::string valueList(std::span<const std::string_view> values) {
  std::string m = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) m.append(", ");
    base::appendQuoted(m, values[i]);
  }
  m.append(")");
  return m;
}

}  // namespace

FamilyBase::FamilyBase(std::string_view name, std::string_view type, std::string_view help,
                       std::vector<std::string> labelNames)
    : name_(name),
      type_(type),
      help_(escapeHelp(help)),
      labelNames_(std::move(labelNames)),
      seed_(randomSeed()),
      maxSeries_(kDefaultMaxSeries),
      table_(16) {}

std::uint64_t FamilyBase::hashOf(std::span<const std::string_view> values) const {
  // Eight bytes at a time, each word folded in with a multiplication, and every value's length
  // with it; the seed keeps the places of a set unknown outside the process.
  std::uint64_t h = seed_;
  auto fold = [&h](std::uint64_t word) {
    h = (h ^ word) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  };
  for (const std::string_view v : values) {
    const char* p = v.data();
    const std::size_t n = v.size();
    fold(n);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) fold(load64(p + i));
    // The last bytes by overlapping loads: the length folded in above keeps them apart.
    const std::size_t left = n - i;
    if (left >= 4) {
      fold((std::uint64_t{load32(p + i)} << 32) | load32(p + n - 4));
    } else if (left > 0) {
      fold((std::uint64_t{static_cast<uint8_t>(p[i])} << 16) |
           (std::uint64_t{static_cast<uint8_t>(p[i + left / 2])} << 8) |
           static_cast<uint8_t>(p[n - 1]));
    }
  }
  return mix(h);
}

const FamilyBase::Series* FamilyBase::find(std::span<const std::string_view> values,
                                           std::uint64_t hash) const {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = table_[i];
    if (slot.series == nullptr) return nullptr;
    if (slot.hash == hash && keyHolds(slot.series->key, values)) return slot.series;
  }
}

void FamilyBase::makeRoomForOneMore() {
  if ((series_.size() + 1) * 4 > table_.size() * 3) {
    std::vector<Slot> bigger(table_.size() * 2);
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& slot : table_) {
      if (slot.series == nullptr) continue;
      std::size_t i = slot.hash & mask;
      while (bigger[i].series != nullptr) i = (i + 1) & mask;
      bigger[i] = slot;
    }
    table_.swap(bigger);
  }
}

void FamilyBase::place(const Series* series, std::uint64_t hash) {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = hash & mask;
  while (table_[i].series != nullptr) i = (i + 1) & mask;
  table_[i] = {hash, series};
}

FamilyBase::~FamilyBase() = default;

std::size_t FamilyBase::seriesCount() const {
  base::MutexLock lock(mu_);
  return series_.size();
}

std::size_t FamilyBase::maxSeries() const {
  base::MutexLock lock(mu_);
  return maxSeries_;
}

void FamilyBase::setMaxSeries(std::size_t n) {
  base::MutexLock lock(mu_);
  maxSeries_ = n;
}

Metric& FamilyBase::seriesFor(std::span<const std::string_view> values) {
  if (values.size() != labelNames_.size()) {
    std::string m = "BUG: family ";
    base::appendQuoted(m, name_);
    m.append(" has label names (");
    for (std::size_t i = 0; i < labelNames_.size(); ++i) {
      if (i > 0) m.append(", ");
      m.append(labelNames_[i]);
    }
    m.append("): ");
    appendUnsigned(m, values.size());
    m.append(" values given");
    throw DefinitionError(m);
  }
  const std::uint64_t hash = hashOf(values);
  {
    base::MutexLock lock(mu_);
    if (const Series* found = find(values, hash)) return *found->metric;
  }

  for (const std::string_view v : values) {
    if (!isValidUtf8(v)) {
      std::string m = "metrics: label value ";
      base::appendQuoted(m, v);
      m.append(" of family ");
      base::appendQuoted(m, name_);
      m.append(" is not valid UTF-8");
      throw std::invalid_argument(m);
    }
  }
  auto series = std::make_unique<Series>();
  buildKey(series->key, values);
  series->labels = labelPart(labelNames_, values);
  series->metric = newSeries();

  base::MutexLock lock(mu_);
  // Another thread may have made the set meanwhile; then its series wins.
  if (const Series* found = find(values, hash)) return *found->metric;
  if (series_.size() >= maxSeries_) {
    std::string m = "metrics: family ";
    base::appendQuoted(m, name_);
    m.append(" holds its limit of ");
    appendUnsigned(m, maxSeries_);
    m.append(" series; no series for " + valueList(values));
    throw SeriesLimitError(m);
  }
  // Every step that can fail comes before the series is placed, adopted() last (a summary that
  // joins its rotation may find no thread for its window's task): a series that can be found is
  // whole, and a failure leaves the family as it was.
  series_.reserve(series_.size() + 1);
  makeRoomForOneMore();
  Series* s = series.get();
  adopted(*s->metric);
  place(s, hash);
  series_.push_back(std::move(series));
  return *s->metric;
}

void FamilyBase::forEachSeries(const std::function<void(Metric&)>& f) {
  base::MutexLock lock(mu_);
  for (const auto& s : series_) f(*s->metric);
}

void FamilyBase::writeLines(std::string_view /*name*/, base::TextSink& out) const {
  // This thread's name buffer, the family's name and one series' label part at a time: series
  // keep only their label part, and a warm scrape allocates nothing for the names.
  static thread_local std::string name;
  base::MutexLock lock(mu_);
  for (const auto& s : series_) {
    name.assign(name_);
    name.append(s->labels);
    writeSeries(*s->metric, name, out);
  }
}

}  // namespace metrics
