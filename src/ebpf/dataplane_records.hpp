/*
 * Brings the shared C record types into mp under the daemon's names, names the programs and maps
 * that are looked up in the loaded object, and checks every layout at compile time.
 */
#pragma once

// The records the kernel programs share with the daemon, seen from C++. The layouts live once,
// in common/dataplane_records.h; this header pins every size and offset so that a change on
// either side breaks the build instead of the data.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dataplane_records.h"

namespace mp {

using Ipv4SubnetEntry = ::Ipv4SubnetEntry;
using Ipv6SubnetEntry = ::Ipv6SubnetEntry;
using TrafficCounters = ::TrafficCounters;
using RateLimitEntry = ::RateLimitEntry;
using TokenBucketState = ::TokenBucketState;
using QuotaThresholds = ::QuotaThresholds;
using PacketHeader = ::PacketHeader;
using DnsCaptureRecord = ::Record;

// Names of the programs and maps in the object.
inline constexpr std::string_view kIngressProgram = "wemb_ingress";
// These strings must match the names in the object: programs are fetched by them, and leftover
// netlink filters are recognised by the two program names.
inline constexpr std::string_view kEgressProgram = "wemb_egress";
inline constexpr std::string_view kModFlagsMap = "WEMB_MOD_FLAGS";
inline constexpr std::string_view kIpv4NetMap = "WEMB_IPV4_NET";
inline constexpr std::string_view kIpv6NetMap = "WEMB_IPV6_NET";
inline constexpr std::string_view kTrafficMap = "WEMB_TRAFFIC";
inline constexpr std::string_view kRateLimitMap = "WEMB_RATE_LIMIT";
inline constexpr std::string_view kBucketsMap = "WEMB_BUCKETS";
inline constexpr std::string_view kQuotaLimitMap = "WEMB_QUOTA_LIM";
inline constexpr std::string_view kQuotaBlockMap = "WEMB_QUOTA_BLK";
inline constexpr std::string_view kDnsDataMap = "WEMB_DNS_DATA";

// Taken from the shared header rather than repeated here, so both sides use one value.
inline constexpr std::uint64_t kNoThreshold = WEMB_NO_THRESHOLD;

// One byte per octet of a MAC.
static_assert(sizeof(MacKey) == 6);

// Address and mask take 4 bytes each, `enabled` is the one byte at 8, and `reserved` starts at 9,
// within the 16 bytes.
static_assert(sizeof(Ipv4SubnetEntry) == 16);
static_assert(offsetof(Ipv4SubnetEntry, network_addr) == 0);
static_assert(offsetof(Ipv4SubnetEntry, subnet_mask) == 4);
static_assert(offsetof(Ipv4SubnetEntry, enabled) == 8);
static_assert(offsetof(Ipv4SubnetEntry, reserved) == 9);

// A 16-byte address, then the prefix length at 16, `enabled` at 17, and `reserved` from 18 up to
// 32.
static_assert(sizeof(Ipv6SubnetEntry) == 32);
static_assert(offsetof(Ipv6SubnetEntry, network_addr) == 0);
static_assert(offsetof(Ipv6SubnetEntry, prefix_len) == 16);
static_assert(offsetof(Ipv6SubnetEntry, enabled) == 17);
static_assert(offsetof(Ipv6SubnetEntry, reserved) == 18);

// Four 8-byte counters at 0, 8, 16 and 24 fill exactly 32 bytes, leaving no padding for either
// side to disagree on.
static_assert(sizeof(TrafficCounters) == 32);
static_assert(offsetof(TrafficCounters, lan_tx_bytes) == 0);
static_assert(offsetof(TrafficCounters, lan_rx_bytes) == 8);
static_assert(offsetof(TrafficCounters, wan_tx_bytes) == 16);
static_assert(offsetof(TrafficCounters, wan_rx_bytes) == 24);

static_assert(sizeof(RateLimitEntry) == 16);
static_assert(offsetof(RateLimitEntry, rx_limit) == 0);
static_assert(offsetof(RateLimitEntry, tx_limit) == 8);

// The two token counts come before the two last-refill times, with every field 8 bytes wide.
static_assert(sizeof(TokenBucketState) == 32);
static_assert(offsetof(TokenBucketState, rx_tokens) == 0);
static_assert(offsetof(TokenBucketState, tx_tokens) == 8);
static_assert(offsetof(TokenBucketState, rx_last_ns) == 16);
static_assert(offsetof(TokenBucketState, tx_last_ns) == 24);

static_assert(sizeof(QuotaThresholds) == 48);
static_assert(offsetof(QuotaThresholds, thresholds) == 0);
// Pinned as well, so a change to it in the shared header breaks the build here too.
static_assert(WEMB_QUOTA_LIFETIME == 5);

// An 8-byte timestamp, then four 4-byte fields at 8, 12, 16 and 20: 8 + 4×4 = 24.
static_assert(sizeof(PacketHeader) == 24);
static_assert(offsetof(PacketHeader, timestamp) == 0);
static_assert(offsetof(PacketHeader, packet_len) == 8);
static_assert(offsetof(PacketHeader, captured_len) == 12);
static_assert(offsetof(PacketHeader, ifindex) == 16);
static_assert(offsetof(PacketHeader, direction) == 20);

// The 24-byte header sits first, data runs from 24 to 1524 (1500 bytes), and 4 bytes of padding
// follow, making 1528.
static_assert(sizeof(DnsCaptureRecord) == 1528);
static_assert(offsetof(DnsCaptureRecord, header) == 0);
static_assert(offsetof(DnsCaptureRecord, data) == 24);
static_assert(offsetof(DnsCaptureRecord, padding) == 1524);

}  // namespace mp
