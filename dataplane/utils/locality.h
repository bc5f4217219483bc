/* Whether an address belongs to one of the local subnets.
 *
 * Addresses are compared as big-endian words read into host order (one 32-bit word for IPv4, two
 * 64-bit halves for IPv6) rather than byte by byte: the byte form kept all 32 bytes of an IPv6
 * pair in separate stack slots and took most of the programs' 512-byte stack. */
#ifndef MP_DATAPLANE_UTILS_LOCALITY_H
#define MP_DATAPLANE_UTILS_LOCALITY_H

#include "common.h"
#include "config_maps.h"

struct locality {
  bool any_subnet; /* at least one IPv4 slot is enabled */
  bool src_local;
  bool dst_local;
};

/* An IPv6 address as its two halves, most significant bit of the address first. */
struct ipv6_words {
  __u64 hi;
  __u64 lo;
};

static __always_inline __u32 ipv4_word(const __u8 ip[4])
{
  __u32 raw;
  __builtin_memcpy(&raw, ip, sizeof(raw));
  return bpf_ntohl(raw);
}

static __always_inline struct ipv6_words ipv6_words_of(const __u8 ip[16])
{
  __u64 hi, lo;
  __builtin_memcpy(&hi, ip, sizeof(hi));
  __builtin_memcpy(&lo, ip + 8, sizeof(lo));
  struct ipv6_words words = {.hi = bpf_be64_to_cpu(hi), .lo = bpf_be64_to_cpu(lo)};
  return words;
}

/* Only bits under the mask are compared, so the interface's own address may stand in the slot. */
static __always_inline bool ipv4_in_subnet(__u32 ip, const struct Ipv4SubnetEntry *net)
{
  return ((ip ^ ipv4_word(net->network_addr)) & ipv4_word(net->subnet_mask)) == 0;
}

/* One pass over the IPv4 slots answers both addresses and whether any slot is enabled. */
static __always_inline struct locality ipv4_locality(__u32 src, __u32 dst)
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

/* The first prefix_len bits (1 to 128) of ip equal those of net. */
static __always_inline bool ip_matches_prefix(struct ipv6_words ip, struct ipv6_words net,
                                              __u32 prefix_len)
{
  if (prefix_len <= 64)
    return ((ip.hi ^ net.hi) >> (64 - prefix_len)) == 0;
  if (ip.hi != net.hi)
    return false;
  return ((ip.lo ^ net.lo) >> (128 - prefix_len)) == 0;
}

static __always_inline struct locality ipv6_locality(struct ipv6_words src, struct ipv6_words dst)
{
  struct locality result = {};

  for (__u32 slot = 0; slot < WEMB_SUBNET_SLOTS; slot++) {
    __u32 key = slot;
    struct Ipv6SubnetEntry *net = bpf_map_lookup_elem(&WEMB_IPV6_NET, &key);
    if (!net || !net->enabled || net->prefix_len == 0 || net->prefix_len > 128)
      continue;
    result.any_subnet = true;
    struct ipv6_words network = ipv6_words_of(net->network_addr);
    if (!result.src_local && ip_matches_prefix(src, network, net->prefix_len))
      result.src_local = true;
    if (!result.dst_local && ip_matches_prefix(dst, network, net->prefix_len))
      result.dst_local = true;
  }
  return result;
}

/* Destinations that never leave the link whatever the subnets say: IPv4 multicast (224.0.0.0/4)
 * and the limited broadcast. mDNS, SSDP and DHCP chatter is LAN traffic, never a WAN upload that
 * would eat a quota or be dropped for a blocked device. */
static __always_inline bool ipv4_stays_on_link(__u32 ip)
{
  return (ip >> 28) == 0xe || ip == 0xffffffffU;
}

/* The same for IPv6: multicast (ff00::/8) and link-local unicast (fe80::/10). */
static __always_inline bool ipv6_stays_on_link(struct ipv6_words ip)
{
  return (ip.hi >> 56) == 0xff || (ip.hi >> 54) == 0x3fa;
}

#endif
