#include "modules/traffic/stores/metric_stats.hpp"

#include <algorithm>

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

void finalize_metric_stats(MetricStats& stats) {
  const auto n = stats.samples.size();
  if (n == 0) {
    stats.avg = stats.max = stats.min = stats.p90 = stats.p95 = stats.p99 = 0;
    return;
  }
  std::uint64_t sum = 0;
  for (auto v : stats.samples) sum += v;  // wraps at 2^64 by design
  stats.avg = sum / n;
  auto sorted = stats.samples;
  std::sort(sorted.begin(), sorted.end());
  stats.p90 = sorted[percentile_index(n, 0.9)];
  stats.p95 = sorted[percentile_index(n, 0.95)];
  stats.p99 = sorted[percentile_index(n, 0.99)];
}

}  // namespace mp
