/* DNS capture: frames that look like DNS over UDP or TCP port 53 go into a ring buffer. */
#ifndef MP_DATAPLANE_DNS_CAPTURE_H
#define MP_DATAPLANE_DNS_CAPTURE_H

#include "../../utils/common.h"

/* Captured DNS frames, one Record each; drained by the daemon every 10 ms. */
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, WEMB_DNS_RING_BYTES);
} WEMB_DNS_DATA SEC(".maps");

#define DNS_PORT 53
#define DNS_HEADER_BYTES 12
#define TCP_LENGTH_PREFIX 2
#define UDP_HEADER_BYTES 8
#define TCP_MIN_HEADER_BYTES 20
#define IPV6_EXTENSION_MIN_BYTES 8
#define IPV6_MAX_EXTENSIONS 3

/* The checks read the frame through the copy helper, at offsets from its first byte, so bytes
 * outside the linear part are reachable too. A failed read makes the frame "not DNS". */
static __always_inline bool read_u8(struct __sk_buff *skb, __u32 offset, __u8 *out)
{
  return bpf_skb_load_bytes(skb, offset, out, 1) == 0;
}

static __always_inline bool read_be16(struct __sk_buff *skb, __u32 offset, __u16 *out)
{
  __be16 raw;
  if (bpf_skb_load_bytes(skb, offset, &raw, sizeof(raw)) != 0)
    return false;
  *out = bpf_ntohs(raw);
  return true;
}

static __always_inline bool is_ipv6_extension_header(__u8 next_header)
{
  switch (next_header) {
    case 0:   /* hop-by-hop options */
    case 43:  /* routing */
    case 44:  /* fragment */
    case 50:  /* encapsulating security payload */
    case 51:  /* authentication */
    case 60:  /* destination options */
    case 135: /* mobility */
      return true;
    default:
      return false;
  }
}

/* Plausible DNS header at h: opcode 0-5, response code 0-5, 9 or 10, some question or answer,
 * at most 100 questions and 500 answers. Queries and responses alike. */
static __always_inline bool validate_dns_header(struct __sk_buff *skb, __u32 dns_offset, __u32 len,
                                                bool is_tcp)
{
  __u32 h = is_tcp ? dns_offset + TCP_LENGTH_PREFIX : dns_offset;
  if (len < h + DNS_HEADER_BYTES)
    return false;

  __u16 flags, questions, answers;
  if (!read_be16(skb, h + 2, &flags))
    return false;
  __u16 opcode = (flags >> 11) & 15;
  __u16 rcode = flags & 15;
  if (opcode > 5)
    return false;
  if (rcode > 5 && rcode != 9 && rcode != 10)
    return false;
  if (!read_be16(skb, h + 4, &questions) || !read_be16(skb, h + 6, &answers))
    return false;
  if (questions == 0 && answers == 0)
    return false;
  return questions <= 100 && answers <= 500;
}

/* UDP or TCP at offset t with port 53 on either side, followed by a DNS header. */
static __always_inline bool is_dns_transport(struct __sk_buff *skb, __u8 protocol, __u32 t,
                                             __u32 len)
{
  __u16 src_port, dst_port;

  if (protocol == IPPROTO_UDP) {
    if (len < t + UDP_HEADER_BYTES)
      return false;
    if (!read_be16(skb, t, &src_port) || !read_be16(skb, t + 2, &dst_port))
      return false;
    if (src_port != DNS_PORT && dst_port != DNS_PORT)
      return false;
    return validate_dns_header(skb, t + UDP_HEADER_BYTES, len, false);
  }
  if (protocol == IPPROTO_TCP) {
    if (len < t + TCP_MIN_HEADER_BYTES)
      return false;
    if (!read_be16(skb, t, &src_port) || !read_be16(skb, t + 2, &dst_port))
      return false;
    if (src_port != DNS_PORT && dst_port != DNS_PORT)
      return false;
    __u8 data_offset;
    if (!read_u8(skb, t + 12, &data_offset))
      return false;
    __u32 header_bytes = (__u32)(data_offset >> 4) * 4;
    if (header_bytes < TCP_MIN_HEADER_BYTES)
      return false;
    return validate_dns_header(skb, t + header_bytes, len, true);
  }
  return false;
}

static __always_inline bool is_dns_ipv4(struct __sk_buff *skb, __u32 len)
{
  if (len < ETH_HLEN + 20)
    return false;
  __u8 version_ihl, protocol;
  if (!read_u8(skb, ETH_HLEN, &version_ihl))
    return false;
  __u32 header_bytes = (__u32)(version_ihl & 15) * 4;
  if (header_bytes < 20 || header_bytes > 60 || len < ETH_HLEN + header_bytes)
    return false;
  if (!read_u8(skb, ETH_HLEN + 9, &protocol))
    return false;
  return is_dns_transport(skb, protocol, ETH_HLEN + header_bytes, len);
}

/* Up to three extension headers are skipped, each 8 bytes plus 8 times its length byte. */
static __always_inline bool is_dns_ipv6(struct __sk_buff *skb, __u32 len)
{
  if (len < ETH_HLEN + 40)
    return false;
  __u8 next_header;
  if (!read_u8(skb, ETH_HLEN + 6, &next_header))
    return false;
  __u32 offset = ETH_HLEN + 40;

  for (int i = 0; i < IPV6_MAX_EXTENSIONS; i++) {
    if (next_header == IPPROTO_UDP || next_header == IPPROTO_TCP)
      break;
    if (!is_ipv6_extension_header(next_header))
      return false;
    if (len < offset + IPV6_EXTENSION_MIN_BYTES)
      return false;
    __u8 length_units;
    if (!read_u8(skb, offset + 1, &length_units))
      return false;
    __u32 extension_bytes = IPV6_EXTENSION_MIN_BYTES + 8 * (__u32)length_units;
    if (len < offset + extension_bytes)
      return false;
    if (!read_u8(skb, offset, &next_header))
      return false;
    offset += extension_bytes;
    if (offset >= len)
      return false;
  }
  return is_dns_transport(skb, next_header, offset, len);
}

static __always_inline bool is_dns_packet(struct __sk_buff *skb, __u32 len)
{
  if (len < ETH_HLEN)
    return false;
  __u16 ether_type;
  if (!read_be16(skb, 12, &ether_type))
    return false;
  if (ether_type == ETH_P_IP)
    return is_dns_ipv4(skb, len);
  if (ether_type == ETH_P_IPV6)
    return is_dns_ipv6(skb, len);
  return false;
}

/* The port test on the headers in the linear part, read directly: most frames are told apart
 * from DNS here without one copy helper call. True only where is_dns_packet would say "not DNS"
 * too: another EtherType, an IPv4 header length out of range, a transport other than UDP and
 * TCP, or neither port 53. Whatever cannot be read this way (headers outside the linear part,
 * IPv6 extension headers) is left to is_dns_packet. */
static __always_inline bool surely_not_dns(struct __sk_buff *skb)
{
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > data_end)
    return false;

  __u8 *transport;
  __u8 protocol;
  if (eth->h_proto == bpf_htons(ETH_P_IP)) {
    __u8 *ip = data + ETH_HLEN;
    if ((void *)(ip + 20) > data_end)
      return false;
    __u32 header_bytes = (__u32)(ip[0] & 15) * 4;
    if (header_bytes < 20)
      return true;
    protocol = ip[9];
    transport = ip + header_bytes;
  } else if (eth->h_proto == bpf_htons(ETH_P_IPV6)) {
    __u8 *ip = data + ETH_HLEN;
    if ((void *)(ip + 40) > data_end)
      return false;
    protocol = ip[6];
    if (is_ipv6_extension_header(protocol))
      return false;
    transport = ip + 40;
  } else {
    return true;
  }
  if (protocol != IPPROTO_UDP && protocol != IPPROTO_TCP)
    return true;
  if ((void *)(transport + 4) > data_end)
    return false;
  __u16 src_port = ((__u16)transport[0] << 8) | transport[1];
  __u16 dst_port = ((__u16)transport[2] << 8) | transport[3];
  return src_port != DNS_PORT && dst_port != DNS_PORT;
}

/* Never changes the verdict. A full ring loses the frame silently. The frame is copied in one
 * call rather than byte by byte: the length is within the frame, so the copy cannot fall short,
 * and should it fail anyway the record says it holds no bytes.
 * The daemon drains on its 10 ms timer and is not woken per frame. The ring holds about 170
 * records, 11 ms at 15,000 frames a second, so a timer tick a little late loses frames: from a
 * quarter full on, every frame wakes a reader that waits on the ring, to drain early. */
static __noinline void capture_if_dns(struct __sk_buff *skb, __u32 direction)
{
  __u32 len = skb->len;
  if (len == 0 || !is_dns_packet(skb, len))
    return;

  struct Record *record = bpf_ringbuf_reserve(&WEMB_DNS_DATA, sizeof(struct Record), 0);
  if (!record)
    return;

  __u32 captured = len < WEMB_DNS_CAPTURE_BYTES ? len : WEMB_DNS_CAPTURE_BYTES;
  record->header.timestamp = bpf_ktime_get_ns();
  record->header.packet_len = len;
  record->header.captured_len = captured;
  record->header.ifindex = 0;
  record->header.direction = direction;
  if (captured < 1 || captured > WEMB_DNS_CAPTURE_BYTES ||
      bpf_skb_load_bytes(skb, 0, record->data, captured) != 0)
    record->header.captured_len = 0;
  __u64 wakeup = BPF_RB_NO_WAKEUP;
  if (bpf_ringbuf_query(&WEMB_DNS_DATA, BPF_RB_AVAIL_DATA) >= WEMB_DNS_WAKE_BYTES)
    wakeup = BPF_RB_FORCE_WAKEUP;
  bpf_ringbuf_submit(record, wakeup);
}

/* The DNS capture's step of a hook. */
static __always_inline void try_handle_dns(struct __sk_buff *skb, __u32 direction)
{
  if (!surely_not_dns(skb))
    capture_if_dns(skb, direction);
}

#endif
