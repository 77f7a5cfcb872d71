/*
 * Renders metrics as Prometheus text and keeps the latency histograms that feed it. A family call
 * writes the header and remembers the prefixed name, which the sample lines after it repeat, so it
 * must come first. Scalar samples and histogram lines end in one line writer that handles labels
 * and escaping. Recording threads touch only relaxed atomics; a scrape copies those into plain
 * arrays before it formats anything.
 */
#include "base/metrics_text.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace base {

namespace {

std::string_view typeName(MetricsText::Type type) {
  switch (type) {
    case MetricsText::Type::Counter:
      return "counter";
    case MetricsText::Type::Gauge:
      return "gauge";
    case MetricsText::Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

// HELP text escapes backslash and line feed; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Go's ParseFloat, which reads the format, takes the shortest round-trip form.
std::string number(double value) { return fmt::format("{}", value); }

}  // namespace

void MetricsText::family(std::string_view name, Type type, std::string_view help) {
  family_ = prefix_;
  family_ += name;
  text_ += "# HELP ";
  text_ += family_;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += family_;
  text_ += ' ';
  text_ += typeName(type);
  text_ += '\n';
}

void MetricsText::sample(Labels labels, std::uint64_t value) { sampleLine({}, labels, {}, {}, fmt::format("{}", value)); }

void MetricsText::sample(Labels labels, double value) { sampleLine({}, labels, {}, {}, number(value)); }

void MetricsText::histogram(Labels labels, const HistogramCounts& counts) {
  // Turns per-bucket counts into running totals, as "le" means "at most this bound". With bounds
  // 0.1 and 0.5 and counts 2, 3, 1 the lines read 2, 5 and, for +Inf, 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts.counts.size(); ++i) {
    cumulative += counts.counts[i];
    const std::string bound = i < counts.bounds.size() ? number(counts.bounds[i]) : std::string("+Inf");
    sampleLine("_bucket", labels, "le", bound, fmt::format("{}", cumulative));
  }
  sampleLine("_sum", labels, {}, {}, number(counts.sum));
  // The running total now covers every bucket, so _count equals the +Inf line.
  sampleLine("_count", labels, {}, {}, fmt::format("{}", cumulative));
}

void MetricsText::sampleLine(std::string_view suffix, Labels labels, std::string_view extraLabel,
                             std::string_view extraValue, std::string_view value) {
  text_ += family_;
  text_ += suffix;
  const bool anyLabel = labels.size() > 0 || !extraLabel.empty();
  if (anyLabel) text_ += '{';
  bool first = true;
  const auto label = [&](std::string_view name, std::string_view labelValue) {
    if (!std::exchange(first, false)) text_ += ',';
    text_ += name;
    text_ += "=\"";
    appendEscaped(text_, labelValue, true);
    text_ += '"';
  };
  for (const MetricLabel& l : labels) label(l.name, l.value);
  if (!extraLabel.empty()) label(extraLabel, extraValue);
  if (anyLabel) text_ += '}';
  text_ += ' ';
  text_ += value;
  text_ += '\n';
}

void LatencyHistogram::record(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  // The first bound not below the duration, so bounds are inclusive: exactly 1 ms lands in index
  // 1. Above 5 s the search ends at index 13, the extra slot for +Inf.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kBoundsSeconds.begin(), kBoundsSeconds.end(), seconds) - kBoundsSeconds.begin());
  countOne(counts_[bucket]);
  // A negative duration counts in the first bucket but adds nothing to the sum; cast unclamped, it
  // would wrap to a huge value.
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)),
                      std::memory_order_relaxed);
}

void LatencyHistogram::writeTo(MetricsText& out, MetricsText::Labels labels) const {
  std::array<std::uint64_t, kBoundsSeconds.size() + 1> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = counted(counts_[i]);
  const double sum = static_cast<double>(counted(sumNanos_)) / 1e9;
  out.histogram(labels, {.bounds = kBoundsSeconds, .counts = counts, .sum = sum});
}

}  // namespace base
