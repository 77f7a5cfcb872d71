#pragma once

// Numbers for a monitoring system: the text exposition format that Prometheus
// scrapes (version 0.0.4), and a latency histogram cheap enough for hot paths.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

struct MetricLabel {
  std::string_view name;
  std::string_view value;  // any bytes; escaped as the format asks
};

// Builds the text of one scrape. A family (name, type, help) is begun once,
// then its samples follow; every name gets the prefix given at construction.
// Names and label names are the caller's constants, label values may be
// anything.
class MetricsText {
 public:
  enum class Type { Counter, Gauge, Histogram };
  using Labels = std::initializer_list<MetricLabel>;

  explicit MetricsText(std::string prefix) : prefix_(std::move(prefix)) {}

  // Writes the # HELP and # TYPE lines of `name`, to which the following
  // samples belong.
  void family(std::string_view name, Type type, std::string_view help);

  // One sample of the family begun last.
  void sample(Labels labels, std::uint64_t value);
  void sample(Labels labels, double value);

  // The lines of one histogram of the family begun last: each bucket's
  // cumulative count (labels plus "le"), then _sum and _count.
  struct HistogramCounts {
    std::span<const double> bounds;         // upper bounds, ascending, without +Inf
    std::span<const std::uint64_t> counts;  // per bucket, not cumulative: bounds.size() + 1 (the last: above all)
    double sum = 0;
  };
  void histogram(Labels labels, const HistogramCounts& counts);

  const std::string& text() const { return text_; }

 private:
  void sampleLine(std::string_view suffix, Labels labels, std::string_view extraLabel, std::string_view extraValue,
                  std::string_view value);

  std::string prefix_;
  std::string family_;  // the prefixed name of the family begun last
  std::string text_;
};

// A histogram of durations with fixed bucket bounds. Recording is a few
// relaxed atomic increments, no lock, so any number of threads may record
// while a scrape reads; a scrape may see a recording half done (its bucket
// counted, its sum not yet), which the next scrape sets right.
class LatencyHistogram {
 public:
  // Upper bounds in seconds, from half a millisecond (a write that only
  // reached the page cache) to five seconds (SQLite's busy timeout).
  static constexpr std::array<double, 13> kBoundsSeconds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,    0.25,  0.5,    1,     2.5,   5};

  void record(std::chrono::nanoseconds duration);
  void writeTo(MetricsText& out, MetricsText::Labels labels) const;

 private:
  std::array<std::atomic<std::uint64_t>, kBoundsSeconds.size() + 1> counts_{};
  std::atomic<std::uint64_t> sumNanos_{0};
};

// Times a scope into a histogram.
class ScopedLatency {
 public:
  explicit ScopedLatency(LatencyHistogram& into) : into_(into) {}
  ~ScopedLatency() { into_.record(std::chrono::steady_clock::now() - start_); }
  ScopedLatency(const ScopedLatency&) = delete;
  ScopedLatency& operator=(const ScopedLatency&) = delete;

 private:
  LatencyHistogram& into_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Adds one to a counter that only a scrape reads: no ordering is needed.
inline void countOne(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
inline std::uint64_t counted(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace base
