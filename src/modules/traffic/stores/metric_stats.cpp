#include "modules/traffic/stores/metric_stats.hpp"

#include <algorithm>
#include <span>
#include <utility>

namespace mp {

void push_metric_sample(MetricStats& stats, std::uint64_t value) {
  if (stats.samples.empty()) {
    stats.min = value;
    stats.max = value;
  } else {
    stats.min = std::min(stats.min, value);
    stats.max = std::max(stats.max, value);
  }
  stats.samples.push_back(value);
}

std::size_t percentile_index(std::size_t n, double q) {
  const auto last = n - 1;
  const auto index = static_cast<std::size_t>(static_cast<double>(last) * q);
  return std::min(last, index);
}

namespace {

// p90, p95 and p99: the values at their percentile_index in sorted order. Three selections in
// place of a sort, each over what the previous one left above its index (the values are
// reordered).
void pick_percentiles(MetricStats& stats, std::span<std::uint64_t> values) {
  const auto n = values.size();
  std::size_t from = 0;
  std::size_t picked = n;  // none yet
  std::uint64_t value = 0;
  for (const auto& [q, out] :
       {std::pair{0.9, &stats.p90}, std::pair{0.95, &stats.p95}, std::pair{0.99, &stats.p99}}) {
    const std::size_t index = percentile_index(n, q);
    if (index != picked) {
      const auto at = values.begin() + static_cast<std::ptrdiff_t>(index);
      std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(from), at, values.end());
      value = *at;
      picked = index;
      from = index + 1;
    }
    *out = value;
  }
}

// Returns false (all six figures 0) without samples.
bool finalize_average(MetricStats& stats) {
  const auto n = stats.samples.size();
  if (n == 0) {
    stats.avg = stats.max = stats.min = stats.p90 = stats.p95 = stats.p99 = 0;
    return false;
  }
  std::uint64_t sum = 0;
  for (auto v : stats.samples) sum += v;  // wraps at 2^64 by design
  stats.avg = sum / n;
  return true;
}

}  // namespace

void finalize_metric_stats(MetricStats& stats) {
  if (!finalize_average(stats)) return;
  auto scratch = stats.samples;
  pick_percentiles(stats, scratch);
}

void finalize_metric_stats_in_place(MetricStats& stats) {
  if (!finalize_average(stats)) return;
  pick_percentiles(stats, stats.samples);
}

}  // namespace mp
