/* The traffic module of both hooks: parse, decide locality, enforce, count. */
#ifndef MP_DATAPLANE_TRAFFIC_TRAFFIC_H
#define MP_DATAPLANE_TRAFFIC_TRAFFIC_H

#include "../../utils/locality.h"
#include "../../utils/packet.h"
#include "counters.h"
#include "enforce.h"

#define IPV4_HEADER_BYTES 20
#define IPV6_HEADER_BYTES 40

/* The length counted and charged for a packet: the IP header's length, but never more than the
 * bytes that follow the Ethernet header. The header is read before the kernel validates it, so a
 * short frame claiming 64 KiB must not drain a spoofed device's quota or bucket. A length field
 * of 0 (a super-packet too large for it) counts the bytes present. */
static __always_inline __u64 counted_length(const struct __sk_buff *skb, __u64 ip_length)
{
  __u64 present = skb->len > ETH_HLEN ? skb->len - ETH_HLEN : 0;
  if (ip_length == 0 || ip_length > present)
    return present;
  return ip_length;
}

/* Only traffic between a local device and a non-local peer is enforced, keyed by the device:
 * on ingress the local sender's upload, on egress the local receiver's download. The non-local
 * end of such a packet is never counted, so the device's own count is all there is to do. */
static __always_inline enum module_result account_packet(const struct MacKey *src_mac,
                                                         const struct MacKey *dst_mac,
                                                         __u64 data_len, struct locality where,
                                                         bool is_ingress)
{
  if (is_ingress && where.src_local && !where.dst_local)
    return handle_wan_packet(src_mac, data_len, false);
  if (!is_ingress && where.dst_local && !where.src_local)
    return handle_wan_packet(dst_mac, data_len, true);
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
  __builtin_memcpy(dst_mac.addr, eth->h_dest, 6);
  __builtin_memcpy(src_mac.addr, eth->h_source, 6);
  __u32 src_ip = ipv4_word(ip + 12);
  __u32 dst_ip = ipv4_word(ip + 16);
  __u64 data_len = counted_length(skb, ((__u64)ip[2] << 8) | ip[3]);

  struct locality where = ipv4_locality(src_ip, dst_ip);
  if (!where.any_subnet)
    return MODULE_PASS;
  if (ipv4_stays_on_link(dst_ip))
    where.dst_local = true;
  return account_packet(&src_mac, &dst_mac, data_len, where, is_ingress);
}

/* Extension headers are not examined: the IP length is the payload length plus the header.
 * A link-local source is on the link by definition, whatever prefixes are configured. */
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
  __builtin_memcpy(dst_mac.addr, eth->h_dest, 6);
  __builtin_memcpy(src_mac.addr, eth->h_source, 6);
  struct ipv6_words src_ip = ipv6_words_of(ip + 8);
  struct ipv6_words dst_ip = ipv6_words_of(ip + 24);
  __u64 payload_len = ((__u64)ip[4] << 8) | ip[5];
  __u64 data_len = counted_length(skb, payload_len == 0 ? 0 : payload_len + IPV6_HEADER_BYTES);

  struct locality where = ipv6_locality(src_ip, dst_ip);
  if (ipv6_stays_on_link(src_ip))
    where.src_local = true;
  if (ipv6_stays_on_link(dst_ip))
    where.dst_local = true;
  if (!where.src_local && !where.dst_local)
    return MODULE_PASS;
  return account_packet(&src_mac, &dst_mac, data_len, where, is_ingress);
}

/* Frames other than IPv4 and IPv6 (ARP, ...) pass uncounted. The kernel takes a single 802.1Q
 * tag off before the ingress hook, so a tagged frame is seen, counted and limited untagged; a
 * tag still in the frame (the inner one of two) makes it pass uncounted. */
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
