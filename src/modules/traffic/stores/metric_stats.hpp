#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace mp {

// Rate statistics of one direction of one device over the hour in progress.
// `max` and `min` follow the pushes live; `avg` and the percentiles are set by
// finalize_metric_stats.
struct MetricStats {
  std::vector<std::uint64_t> samples;  // push order
  std::uint64_t avg = 0;
  std::uint64_t max = 0;
  std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t p90 = 0;
  std::uint64_t p95 = 0;
  std::uint64_t p99 = 0;

  bool operator==(const MetricStats&) const = default;
};

// Appends a rate; the first sample sets both min and max.
void push_metric_sample(MetricStats& stats, std::uint64_t value);

// min(n - 1, floor((n - 1) * q)) with the product taken in double precision: the index of the
// q-th percentile in n sorted samples (n > 0).
std::size_t percentile_index(std::size_t n, double q);

// Sets avg (wrapping sum / n) and p90/p95/p99, the samples at their percentile_index in sorted
// order (picked from a copy); samples keep push order and min/max are left as pushed. With no
// samples all six figures become 0.
void finalize_metric_stats(MetricStats& stats);

// The same figures without the copy: the samples are left in no particular order. For copies
// made only to be finalized.
void finalize_metric_stats_in_place(MetricStats& stats);

}  // namespace mp
