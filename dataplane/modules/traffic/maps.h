/* Per-device maps of the traffic module, all keyed by the LAN device's MAC address. */
#ifndef MP_DATAPLANE_TRAFFIC_MAPS_H
#define MP_DATAPLANE_TRAFFIC_MAPS_H

#include "../../utils/common.h"

/* Byte counters: created and incremented per packet; read by the daemon every second. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, WEMB_DEVICE_ENTRIES);
  __type(key, struct MacKey);
  __type(value, struct TrafficCounters);
} WEMB_TRAFFIC SEC(".maps");

/* Rate limits: written only by the daemon's policy engine. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, WEMB_DEVICE_ENTRIES);
  __type(key, struct MacKey);
  __type(value, struct RateLimitEntry);
} WEMB_RATE_LIMIT SEC(".maps");

/* Token buckets: kept here per limited device; the daemon only deletes them. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, WEMB_DEVICE_ENTRIES);
  __type(key, struct MacKey);
  __type(value, struct TokenBucketState);
} WEMB_BUCKETS SEC(".maps");

/* Quota thresholds: written only by the daemon's policy engine. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, WEMB_DEVICE_ENTRIES);
  __type(key, struct MacKey);
  __type(value, struct QuotaThresholds);
} WEMB_QUOTA_LIM SEC(".maps");

/* Block flags: set here when a threshold is reached; only the daemon removes them. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, WEMB_DEVICE_ENTRIES);
  __type(key, struct MacKey);
  __type(value, __u8);
} WEMB_QUOTA_BLK SEC(".maps");

#endif
