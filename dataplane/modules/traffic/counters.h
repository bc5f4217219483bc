/* Adding one packet's bytes to a device's counters. */
#ifndef MP_DATAPLANE_TRAFFIC_COUNTERS_H
#define MP_DATAPLANE_TRAFFIC_COUNTERS_H

#include "maps.h"

static __always_inline void add_to_slot(struct TrafficCounters *counters, __u32 slot, __u64 bytes)
{
  __u64 *slots = (__u64 *)counters;
  __sync_fetch_and_add(&slots[slot & 3], bytes);
}

static __always_inline __u32 traffic_slot(bool is_rx, bool is_local)
{
  return (is_local ? 0 : 2) + (is_rx ? 1 : 0);
}

/* Adds the packet to the device's entry, `counters` when the caller has already looked it up
 * (NULL when it was absent then). The entry is created with NOEXIST so that two CPUs creating one
 * device at once both count: the loser finds the winner's entry and adds to it atomically instead
 * of overwriting it. A full map leaves the packet uncounted. */
static __always_inline void count_into(struct TrafficCounters *counters, const struct MacKey *mac,
                                       __u32 slot, __u64 data_len)
{
  if (counters) {
    add_to_slot(counters, slot, data_len);
    return;
  }

  struct TrafficCounters fresh = {};
  __u64 *fresh_slots = (__u64 *)&fresh;
  fresh_slots[slot & 3] = data_len;
  if (bpf_map_update_elem(&WEMB_TRAFFIC, mac, &fresh, BPF_NOEXIST) != -EEXIST)
    return;

  counters = bpf_map_lookup_elem(&WEMB_TRAFFIC, mac);
  if (counters)
    add_to_slot(counters, slot, data_len);
}

/* Slot (is_local ? lan : wan) + (is_rx ? rx : tx). */
static __noinline void update_traffic_stats(const struct MacKey *mac, __u64 data_len, bool is_rx,
                                            bool is_local)
{
  count_into(bpf_map_lookup_elem(&WEMB_TRAFFIC, mac), mac, traffic_slot(is_rx, is_local),
             data_len);
}

/* Broadcast and multicast MACs (bit 0 of the first byte) are groups, not devices: counting them
 * would spend one of the map's device slots on every group a LAN talks to. */
static __always_inline bool is_group_mac(const struct MacKey *mac)
{
  return mac->addr[0] & 1;
}

/* A non-local endpoint is never counted; a local one is counted under its own MAC. */
static __always_inline void monitor_traffic(const struct MacKey *src_mac,
                                            const struct MacKey *dst_mac, __u64 data_len,
                                            bool src_local, bool dst_local)
{
  if (src_local && !is_group_mac(src_mac))
    update_traffic_stats(src_mac, data_len, false, dst_local);
  if (dst_local && !is_group_mac(dst_mac))
    update_traffic_stats(dst_mac, data_len, true, src_local);
}

#endif
