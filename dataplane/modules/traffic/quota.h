/* Quota blocking: once a device's WAN total reaches a threshold its WAN traffic is dropped. */
#ifndef MP_DATAPLANE_TRAFFIC_QUOTA_H
#define MP_DATAPLANE_TRAFFIC_QUOTA_H

#include "maps.h"

static __always_inline bool is_quota_blocked(const struct MacKey *mac)
{
  __u8 *flag = bpf_map_lookup_elem(&WEMB_QUOTA_BLK, mac);
  return flag && *flag;
}

static __always_inline bool threshold_reached(__u64 threshold, __u64 wan_total)
{
  return threshold != WEMB_NO_THRESHOLD && wan_total >= threshold;
}

/* The current packet's bytes are not part of the total: the packet that carries the total to a
 * threshold passes, the next one sets the flag. A failed flag write still drops; the thresholds
 * are tested again on the next packet. A device with thresholds has its counter entry looked up
 * here; the lookup is left in *counters (NULL if absent) with *counters_known set, for the count
 * that follows to reuse. */
static __always_inline bool should_block_quota(const struct MacKey *mac,
                                               struct TrafficCounters **counters,
                                               bool *counters_known)
{
  if (is_quota_blocked(mac))
    return true;

  struct QuotaThresholds *limits = bpf_map_lookup_elem(&WEMB_QUOTA_LIM, mac);
  if (!limits)
    return false;

  __u64 wan_total = 0;
  *counters = bpf_map_lookup_elem(&WEMB_TRAFFIC, mac);
  *counters_known = true;
  if (*counters)
    wan_total = saturating_add((*counters)->wan_tx_bytes, (*counters)->wan_rx_bytes);

  for (int period = 0; period < WEMB_QUOTA_PERIODS; period++) {
    if (threshold_reached(limits->thresholds[period], wan_total)) {
      __u8 blocked = 1;
      bpf_map_update_elem(&WEMB_QUOTA_BLK, mac, &blocked, BPF_ANY);
      return true;
    }
  }
  return false;
}

#endif
