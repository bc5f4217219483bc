/* Whether an address belongs to one of the local subnets. */
#ifndef MP_DATAPLANE_UTILS_LOCALITY_H
#define MP_DATAPLANE_UTILS_LOCALITY_H

#include "common.h"
#include "config_maps.h"

struct locality {
  bool any_subnet; /* at least one IPv4 slot is enabled */
  bool src_local;
  bool dst_local;
};

static __always_inline bool ipv4_in_subnet(const __u8 ip[4], const struct Ipv4SubnetEntry *net)
{
  for (int j = 0; j < 4; j++) {
    if ((ip[j] & net->subnet_mask[j]) != (net->network_addr[j] & net->subnet_mask[j]))
      return false;
  }
  return true;
}

/* One pass over the IPv4 slots answers both addresses and whether any slot is enabled. */
static __always_inline struct locality ipv4_locality(const __u8 src[4], const __u8 dst[4])
{
  struct locality result = {};

  for (__u32 slot = 0; slot < WEMB_SUBNET_SLOTS; slot++) {
    __u32 key = slot;
    struct Ipv4SubnetEntry *net = bpf_map_lookup_elem(&WEMB_IPV4_NET, &key);
    if (!net || !net->enabled)
      continue;
    result.any_subnet = true;
    if (!result.src_local && ipv4_in_subnet(src, net))
      result.src_local = true;
    if (!result.dst_local && ipv4_in_subnet(dst, net))
      result.dst_local = true;
  }
  return result;
}

/* The first prefix_len bits of ip equal those of the slot's address: whole bytes first, then the
 * top bits of the byte where the prefix ends. Unrolled so every byte access has a fixed offset. */
static __always_inline bool ip_matches_prefix(const __u8 ip[16], const __u8 net[16],
                                              __u32 prefix_len)
{
#pragma unroll
  for (__u32 i = 0; i < 16; i++) {
    if (prefix_len <= i * 8)
      break;
    __u8 diff = ip[i] ^ net[i];
    if (prefix_len >= (i + 1) * 8) {
      if (diff != 0)
        return false;
    } else if ((diff >> (8 - (prefix_len - i * 8))) != 0) {
      return false;
    }
  }
  return true;
}

static __always_inline struct locality ipv6_locality(const __u8 src[16], const __u8 dst[16])
{
  struct locality result = {};

  for (__u32 slot = 0; slot < WEMB_SUBNET_SLOTS; slot++) {
    __u32 key = slot;
    struct Ipv6SubnetEntry *net = bpf_map_lookup_elem(&WEMB_IPV6_NET, &key);
    if (!net || !net->enabled || net->prefix_len == 0 || net->prefix_len > 128)
      continue;
    result.any_subnet = true;
    __u8 network[16];
    __builtin_memcpy(network, net->network_addr, sizeof(network));
    if (!result.src_local && ip_matches_prefix(src, network, net->prefix_len))
      result.src_local = true;
    if (!result.dst_local && ip_matches_prefix(dst, network, net->prefix_len))
      result.dst_local = true;
  }
  return result;
}

#endif
