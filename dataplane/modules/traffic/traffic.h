/* The traffic module of both hooks: parse, decide locality, enforce, count. */
#ifndef MP_DATAPLANE_TRAFFIC_TRAFFIC_H
#define MP_DATAPLANE_TRAFFIC_TRAFFIC_H

#include "../../utils/locality.h"
#include "../../utils/packet.h"
#include "counters.h"
#include "enforce.h"

#define IPV4_HEADER_BYTES 20
#define IPV6_HEADER_BYTES 40

/* Only traffic between a local device and a non-local peer is enforced, keyed by the device:
 * on ingress the local sender's upload, on egress the local receiver's download. */
static __always_inline enum module_result account_packet(const struct MacKey *src_mac,
                                                         const struct MacKey *dst_mac,
                                                         __u64 data_len, struct locality where,
                                                         bool is_ingress)
{
  if (is_ingress && where.src_local && !where.dst_local) {
    if (enforce_wan_packet(src_mac, data_len, false) == MODULE_DROP)
      return MODULE_DROP;
  } else if (!is_ingress && where.dst_local && !where.src_local) {
    if (enforce_wan_packet(dst_mac, data_len, true) == MODULE_DROP)
      return MODULE_DROP;
  }
  monitor_traffic(src_mac, dst_mac, data_len, where.src_local, where.dst_local);
  return MODULE_PASS;
}

static __always_inline enum module_result handle_ipv4(struct __sk_buff *skb, bool is_ingress)
{
  if (!ensure_linear(skb, ETH_HLEN + IPV4_HEADER_BYTES))
    return MODULE_NOT_APPLICABLE;
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct ethhdr *eth = data;
  __u8 *ip = data + ETH_HLEN;
  if ((void *)(ip + IPV4_HEADER_BYTES) > data_end)
    return MODULE_NOT_APPLICABLE;

  struct MacKey dst_mac, src_mac;
  __u8 src_ip[4], dst_ip[4];
  __builtin_memcpy(dst_mac.addr, eth->h_dest, 6);
  __builtin_memcpy(src_mac.addr, eth->h_source, 6);
  __builtin_memcpy(src_ip, ip + 12, 4);
  __builtin_memcpy(dst_ip, ip + 16, 4);
  __u64 data_len = ((__u64)ip[2] << 8) | ip[3];

  struct locality where = ipv4_locality(src_ip, dst_ip);
  if (!where.any_subnet)
    return MODULE_PASS;
  return account_packet(&src_mac, &dst_mac, data_len, where, is_ingress);
}

/* Extension headers are not examined: the IP length is the payload length plus the header. */
static __always_inline enum module_result handle_ipv6(struct __sk_buff *skb, bool is_ingress)
{
  if (!ensure_linear(skb, ETH_HLEN + IPV6_HEADER_BYTES))
    return MODULE_NOT_APPLICABLE;
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct ethhdr *eth = data;
  __u8 *ip = data + ETH_HLEN;
  if ((void *)(ip + IPV6_HEADER_BYTES) > data_end)
    return MODULE_NOT_APPLICABLE;

  struct MacKey dst_mac, src_mac;
  __u8 src_ip[16], dst_ip[16];
  __builtin_memcpy(dst_mac.addr, eth->h_dest, 6);
  __builtin_memcpy(src_mac.addr, eth->h_source, 6);
  __builtin_memcpy(src_ip, ip + 8, 16);
  __builtin_memcpy(dst_ip, ip + 24, 16);
  __u64 data_len = (((__u64)ip[4] << 8) | ip[5]) + IPV6_HEADER_BYTES;

  struct locality where = ipv6_locality(src_ip, dst_ip);
  if (!where.src_local && !where.dst_local)
    return MODULE_PASS;
  return account_packet(&src_mac, &dst_mac, data_len, where, is_ingress);
}

/* Frames other than IPv4 and IPv6 (ARP, VLAN-tagged, ...) pass uncounted. */
static __always_inline enum module_result handle_traffic(struct __sk_buff *skb, bool is_ingress)
{
  if (!ensure_linear(skb, ETH_HLEN))
    return MODULE_NOT_APPLICABLE;
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > data_end)
    return MODULE_NOT_APPLICABLE;

  __be16 proto = eth->h_proto;
  if (proto == bpf_htons(ETH_P_IP))
    return handle_ipv4(skb, is_ingress);
  if (proto == bpf_htons(ETH_P_IPV6))
    return handle_ipv6(skb, is_ingress);
  return MODULE_PASS;
}

#endif
