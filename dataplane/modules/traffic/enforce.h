/* A device's WAN packet: quota block, then token bucket, then counted. */
#ifndef MP_DATAPLANE_TRAFFIC_ENFORCE_H
#define MP_DATAPLANE_TRAFFIC_ENFORCE_H

#include "counters.h"
#include "quota.h"
#include "rate_limit.h"

/* Quota first, then the direction's rate limit (absent entry = not limited). */
static __always_inline enum module_result enforce_wan_packet(const struct MacKey *mac,
                                                             __u64 data_len, bool is_rx,
                                                             struct TrafficCounters **counters,
                                                             bool *counters_known)
{
  if (should_block_quota(mac, counters, counters_known))
    return MODULE_DROP;

  __u64 rx_limit = 0, tx_limit = 0;
  struct RateLimitEntry *limits = bpf_map_lookup_elem(&WEMB_RATE_LIMIT, mac);
  if (limits) {
    rx_limit = limits->rx_limit;
    tx_limit = limits->tx_limit;
  }
  if ((is_rx ? rx_limit : tx_limit) == 0)
    return MODULE_PASS;
  return should_throttle(mac, data_len, rx_limit, tx_limit, is_rx) ? MODULE_DROP : MODULE_PASS;
}

/* The packet between the local device `mac` and a non-local peer: upload (is_rx false) or
 * download. A dropped packet is not counted; a passed one is counted in the device's WAN slot,
 * unless the MAC is a group address. A device with quota thresholds has its counter entry looked
 * up once, for both the quota's total and the count. */
static __noinline enum module_result handle_wan_packet(const struct MacKey *mac, __u64 data_len,
                                                       bool is_rx)
{
  struct TrafficCounters *counters = NULL;
  bool counters_known = false;

  if (enforce_wan_packet(mac, data_len, is_rx, &counters, &counters_known) == MODULE_DROP)
    return MODULE_DROP;
  if (is_group_mac(mac))
    return MODULE_PASS;
  if (!counters_known)
    counters = bpf_map_lookup_elem(&WEMB_TRAFFIC, mac);
  count_into(counters, mac, traffic_slot(is_rx, false), data_len);
  return MODULE_PASS;
}

#endif
