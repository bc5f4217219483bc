/* The floors a WAN upload of a limited device is measured against: a classifier that reads the
 * frame's source MAC and does the five per-device hash lookups the data plane's maps require
 * (block flag, rate limit, token bucket, quota thresholds, byte counters), nothing else; and the
 * same with the one clock read every limited packet needs to refill its bucket. Their maps have
 * the data plane's key, value and capacity; the benchmark seeds them alike. */
#include <stdbool.h>
#include <linux/types.h>
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <bpf/bpf_helpers.h>

#include "dataplane_records.h"

char LICENSE[] SEC("license") = "Dual MIT/GPL";

#define DEVICE_HASH(NAME, VALUE)                \
  struct {                                      \
    __uint(type, BPF_MAP_TYPE_HASH);            \
    __uint(max_entries, WEMB_DEVICE_ENTRIES);   \
    __type(key, struct MacKey);                 \
    __type(value, VALUE);                       \
  } NAME SEC(".maps")

DEVICE_HASH(REF_QUOTA_BLK, __u8);
DEVICE_HASH(REF_RATE_LIMIT, struct RateLimitEntry);
DEVICE_HASH(REF_BUCKETS, struct TokenBucketState);
DEVICE_HASH(REF_QUOTA_LIM, struct QuotaThresholds);
DEVICE_HASH(REF_TRAFFIC, struct TrafficCounters);

static __always_inline int lookups(struct __sk_buff *skb, bool read_clock)
{
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > data_end)
    return TC_ACT_UNSPEC;

  struct MacKey mac;
  __builtin_memcpy(mac.addr, eth->h_source, 6);
  /* Each result is used, so no lookup can be left out. */
  __u64 found = 0;
  found += bpf_map_lookup_elem(&REF_QUOTA_BLK, &mac) != 0;
  found += bpf_map_lookup_elem(&REF_QUOTA_LIM, &mac) != 0;
  found += bpf_map_lookup_elem(&REF_RATE_LIMIT, &mac) != 0;
  found += bpf_map_lookup_elem(&REF_BUCKETS, &mac) != 0;
  found += bpf_map_lookup_elem(&REF_TRAFFIC, &mac) != 0;
  if (read_clock)
    found += bpf_ktime_get_ns() == 0;
  return found > 6 ? TC_ACT_SHOT : TC_ACT_UNSPEC;
}

SEC("tc")
int five_lookups(struct __sk_buff *skb)
{
  return lookups(skb, false);
}

SEC("tc")
int five_lookups_and_clock(struct __sk_buff *skb)
{
  return lookups(skb, true);
}
