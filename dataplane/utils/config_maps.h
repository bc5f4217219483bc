/* Configuration written by the daemon at start-up: module switches and local subnets. */
#ifndef MP_DATAPLANE_UTILS_CONFIG_MAPS_H
#define MP_DATAPLANE_UTILS_CONFIG_MAPS_H

#include "common.h"

/* Module switches, index WEMB_MODULE_*: written once by the daemon, read per packet. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, WEMB_MOD_FLAGS_ENTRIES);
  __type(key, __u32);
  __type(value, __u8);
} WEMB_MOD_FLAGS SEC(".maps");

/* Local IPv4 subnets: written by the daemon at start-up, read per packet. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, WEMB_SUBNET_SLOTS);
  __type(key, __u32);
  __type(value, struct Ipv4SubnetEntry);
} WEMB_IPV4_NET SEC(".maps");

/* Local IPv6 prefixes: written at start-up and by the daemon's prefix watcher. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, WEMB_SUBNET_SLOTS);
  __type(key, __u32);
  __type(value, struct Ipv6SubnetEntry);
} WEMB_IPV6_NET SEC(".maps");

/* A missing entry counts as switched off. */
static __always_inline bool is_module_enabled(__u32 index)
{
  __u8 *flag = bpf_map_lookup_elem(&WEMB_MOD_FLAGS, &index);
  return flag && *flag;
}

#endif
