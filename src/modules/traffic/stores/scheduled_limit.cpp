/*
 * Decides whether one device's scheduled WAN rate limit applies at a local time, and combines the
 * rules that apply into one rx and one tx limit. effective_scheduled_limit tests each rule with
 * is_scheduled_limit_active and merges the limits of the passing rules with take_tighter.
 */
#include "modules/traffic/stores/scheduled_limit.hpp"

namespace mp {
namespace {

// Keeps the smallest non-zero limit: 0 means "no limit", never "the tightest one".
void take_tighter(std::uint64_t& current, std::uint64_t candidate) {
  if (candidate != 0 && (current == 0 || candidate < current)) current = candidate;
}

}  // namespace

bool is_scheduled_limit_active(const ScheduledLimit& rule, const MacAddress& mac,
                               const LocalDateTime& now) {
  if (rule.mac != mac) return false;
  // Bit `weekday` of `days` must be set; a rule with days 0 never applies.
  if ((rule.days & (1u << now.weekday)) == 0) return false;
  const int minute = now.hour * 60 + now.minute;
  const int start = rule.start_hour * 60 + rule.start_min;
  const int end = rule.end_hour * 60 + rule.end_min;
  if (start <= end) return start <= minute && minute <= end;
  // The window wraps past midnight: for 22:00 to 06:00, start 1320 and end 360, 02:00 gives minute
  // 120, and 120 <= 360 makes the rule active.
  return minute >= start || minute <= end;
}

std::optional<WanRateLimits> effective_scheduled_limit(std::span<const ScheduledLimit> rules,
                                                       const MacAddress& mac,
                                                       const LocalDateTime& now) {
  std::optional<WanRateLimits> limits;
  for (const auto& rule : rules) {
    if (!is_scheduled_limit_active(rule, mac, now)) continue;
    // Created at the first active rule, so an active rule whose limits are both 0 still yields a
    // value.
    if (!limits) limits.emplace();
    take_tighter(limits->rx, rule.wan_rx_rate_limit);
    take_tighter(limits->tx, rule.wan_tx_rate_limit);
  }
  return limits;
}

}  // namespace mp
