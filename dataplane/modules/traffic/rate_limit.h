/* Token buckets, one per device and direction. */
#ifndef MP_DATAPLANE_TRAFFIC_RATE_LIMIT_H
#define MP_DATAPLANE_TRAFFIC_RATE_LIMIT_H

#include "maps.h"

#define NS_PER_SECOND 1000000000ULL
#define MIN_BUCKET_CAPACITY 1048576ULL

/* One second of traffic, but never less than 1 MiB. */
static __always_inline __u64 rate_bucket_capacity(__u64 limit)
{
  if (limit == 0)
    return 0;
  return limit > MIN_BUCKET_CAPACITY ? limit : MIN_BUCKET_CAPACITY;
}

/* Adds the tokens earned since *last_ns. The refill mark moves only by the time those whole
 * tokens cost, so the fraction of a token earned between two close packets is kept for the next
 * one: a sender that keeps to the limit gets the limit, however small its packets' spacing. */
static __always_inline void refill_tokens(__u64 *tokens, __u64 *last_ns, __u64 now, __u64 limit,
                                          __u64 capacity)
{
  if (now <= *last_ns)
    return;

  __u64 elapsed = now - *last_ns;
  __u64 product = saturating_mul(elapsed, limit);
  __u64 earned = product / NS_PER_SECOND;
  __u64 total = saturating_add(*tokens, earned);

  /* A full bucket forfeits any surplus, remainder included. */
  if (total >= capacity || product == U64_MAX_VALUE) {
    *tokens = total < capacity ? total : capacity;
    *last_ns = now;
    return;
  }
  *tokens = total;
  if (earned == 0)
    return;

  /* Time the earned tokens cost, rounded up so it never exceeds the time elapsed. The product
   * did not saturate on this path, so earned * NS_PER_SECOND <= product fits in 64 bits for any
   * limit, and cost_ns * limit <= elapsed * limit does too. */
  __u64 cost_ns_scaled = earned * NS_PER_SECOND;
  __u64 cost_ns = cost_ns_scaled / limit;
  if (cost_ns * limit < cost_ns_scaled)
    cost_ns++;
  *last_ns += cost_ns;
}

/* True when the device's bucket for this direction refuses the packet. A refused packet is not
 * charged. A device's first limited packet builds a full bucket and always passes. */
static __noinline bool should_throttle(const struct MacKey *mac, __u64 data_len, __u64 rx_limit,
                                       __u64 tx_limit, bool is_rx)
{
  __u64 limit = is_rx ? rx_limit : tx_limit;
  __u64 capacity = rate_bucket_capacity(limit);
  struct TokenBucketState *bucket = bpf_map_lookup_elem(&WEMB_BUCKETS, mac);

  if (bucket) {
    __u64 now = bpf_ktime_get_ns();
    __u64 tokens = is_rx ? bucket->rx_tokens : bucket->tx_tokens;
    __u64 last_ns = is_rx ? bucket->rx_last_ns : bucket->tx_last_ns;

    refill_tokens(&tokens, &last_ns, now, limit, capacity);
    bool refused = tokens < data_len;
    if (!refused)
      tokens -= data_len;
    if (is_rx) {
      bucket->rx_tokens = tokens;
      bucket->rx_last_ns = last_ns;
    } else {
      bucket->tx_tokens = tokens;
      bucket->tx_last_ns = last_ns;
    }
    return refused;
  }

  __u64 now = bpf_ktime_get_ns();
  struct TokenBucketState fresh = {
      .rx_tokens = rate_bucket_capacity(rx_limit),
      .tx_tokens = rate_bucket_capacity(tx_limit),
      .rx_last_ns = now,
      .tx_last_ns = now,
  };
  __u64 *tokens = is_rx ? &fresh.rx_tokens : &fresh.tx_tokens;
  *tokens = *tokens > data_len ? *tokens - data_len : 0;
  bpf_map_update_elem(&WEMB_BUCKETS, mac, &fresh, BPF_ANY);
  return false;
}

#endif
