/* Records shared byte for byte by the kernel programs and the daemon.
 *
 * Plain C with fixed-width types and explicit padding: the kernel programs include it as it
 * stands, the daemon through src/ebpf/dataplane_records.hpp, which pins every size and offset.
 * Integers are in host byte order unless a field says network order (both sides run on the
 * same machine). Only enums and macros here: a const object would land in .rodata and become
 * an extra map of the object.
 */
#ifndef MP_COMMON_DATAPLANE_RECORDS_H
#define MP_COMMON_DATAPLANE_RECORDS_H

#include <linux/types.h>

/* Map capacities. */
enum {
  WEMB_MOD_FLAGS_ENTRIES = 2,
  WEMB_SUBNET_SLOTS = 16,
  WEMB_DEVICE_ENTRIES = 1024,
  WEMB_DNS_RING_BYTES = 262144,
  /* Unread bytes in WEMB_DNS_DATA from which every capture wakes a waiting reader (a quarter). */
  WEMB_DNS_WAKE_BYTES = 65536,
};

/* Indexes of WEMB_MOD_FLAGS; a nonzero byte switches the module on. */
enum {
  WEMB_MODULE_TRAFFIC = 0,
  WEMB_MODULE_DNS = 1,
};

/* Slots of QuotaThresholds.thresholds, one per quota period. */
enum {
  WEMB_QUOTA_MINUTE = 0,
  WEMB_QUOTA_HOUR = 1,
  WEMB_QUOTA_DAY = 2,
  WEMB_QUOTA_WEEK = 3,
  WEMB_QUOTA_MONTH = 4,
  WEMB_QUOTA_LIFETIME = 5,
  WEMB_QUOTA_PERIODS = 6,
};

/* DNS ring items: the frame is copied up to this many bytes. */
enum {
  WEMB_DNS_CAPTURE_BYTES = 1500,
  WEMB_DIRECTION_INGRESS = 0,
  WEMB_DIRECTION_EGRESS = 1,
};

/* A threshold slot holding this value never blocks. */
#define WEMB_NO_THRESHOLD 0xFFFFFFFFFFFFFFFFULL

/* Key of every per-device hash map: the Ethernet address in frame order, no padding. */
struct MacKey {
  __u8 addr[6];
};

/* One local IPv4 subnet (WEMB_IPV4_NET). Only bits under subnet_mask are compared, so the
 * interface's own address may stand in network_addr. */
struct Ipv4SubnetEntry {
  __u8 network_addr[4]; /* network order, first octet first */
  __u8 subnet_mask[4];  /* network order */
  __u8 enabled;         /* nonzero = slot in use */
  __u8 reserved[7];     /* written 0, never read */
};

/* One local IPv6 prefix (WEMB_IPV6_NET). prefix_len 0 or above 128 makes the slot ignored. */
struct Ipv6SubnetEntry {
  __u8 network_addr[16]; /* network order */
  __u8 prefix_len;
  __u8 enabled;
  __u8 reserved[14];
};

/* Byte counters of one device (WEMB_TRAFFIC). lan = the peer is local; tx = sent by the device.
 * IP lengths only, never the Ethernet header; they wrap at 2^64. */
struct TrafficCounters {
  __u64 lan_tx_bytes;
  __u64 lan_rx_bytes;
  __u64 wan_tx_bytes;
  __u64 wan_rx_bytes;
};

/* Per-device limits in bytes per second (WEMB_RATE_LIMIT); 0 = not limited.
 * rx_limit caps downloads (egress hook), tx_limit uploads (ingress hook). */
struct RateLimitEntry {
  __u64 rx_limit;
  __u64 tx_limit;
};

/* Token buckets of one device (WEMB_BUCKETS), kept by the kernel programs only. */
struct TokenBucketState {
  __u64 rx_tokens;
  __u64 tx_tokens;
  __u64 rx_last_ns; /* kernel monotonic clock */
  __u64 tx_last_ns;
};

/* Absolute thresholds on wan_tx_bytes + wan_rx_bytes (WEMB_QUOTA_LIM), one per period. */
struct QuotaThresholds {
  __u64 thresholds[WEMB_QUOTA_PERIODS];
};

/* Head of one captured DNS frame in WEMB_DNS_DATA. */
struct PacketHeader {
  __u64 timestamp;    /* kernel monotonic clock, nanoseconds since boot */
  __u32 packet_len;   /* whole frame, Ethernet header included */
  __u32 captured_len; /* valid bytes in Record.data */
  __u32 ifindex;      /* written 0 */
  __u32 direction;    /* 0 ingress hook, 1 egress hook */
};

/* One ring-buffer item: the header, then the frame from its first byte. */
struct Record {
  struct PacketHeader header;
  __u8 data[WEMB_DNS_CAPTURE_BYTES];
  __u8 padding[4]; /* keeps the item a multiple of 8 bytes */
};

#endif /* MP_COMMON_DATAPLANE_RECORDS_H */
