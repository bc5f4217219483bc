/* Enforcement of a device's WAN packet: quota block, then token bucket. */
#ifndef MP_DATAPLANE_TRAFFIC_ENFORCE_H
#define MP_DATAPLANE_TRAFFIC_ENFORCE_H

#include "quota.h"
#include "rate_limit.h"

/* Quota first, then the direction's rate limit (absent entry = not limited). */
static __always_inline enum module_result enforce_wan_packet(const struct MacKey *mac,
                                                             __u64 data_len, bool is_rx)
{
  if (should_block_quota(mac))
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

#endif
