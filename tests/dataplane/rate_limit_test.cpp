#include <gtest/gtest.h>

#include "dataplane/table_support.hpp"

namespace mp::test {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ULL;
constexpr std::uint64_t kMiB = 1048576;
// A refill mark this far in the future earns nothing while the test runs.
constexpr std::int64_t kFuture = -3600 * static_cast<std::int64_t>(kSecond);

// A bucket seeded before the packets: tokens, and the refill marks as ages (now - mark).
struct Seed {
  std::uint64_t rx_tokens = 0, tx_tokens = 0;
  std::int64_t rx_age_ns = kFuture, tx_age_ns = kFuture;
};

// What the bucket holds afterwards. A mark is checked as "seed mark + advance" when given.
struct ExpectedBucket {
  std::uint64_t rx_tokens = 0, tx_tokens = 0;
  std::optional<std::uint64_t> rx_mark_advance{}, tx_mark_advance{};
  bool marks_are_now = false;  // a fresh bucket, or one refilled to capacity
};

struct RateCase {
  std::string name;
  Hook hook;
  RateLimitEntry limits;
  std::optional<Seed> seed;
  std::vector<std::size_t> ip_lengths;  // one packet each, in order
  std::vector<int> verdicts;
  std::optional<ExpectedBucket> bucket;  // nullopt: no bucket afterwards
  std::uint64_t counted = 0;             // the device's WAN bytes in the hook's direction
  bool lan_peer = false;
};

TEST(RateLimit, TokenBucketsPassDropAndRefill) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());

  const auto future = [](std::uint64_t tx) { return Seed{.tx_tokens = tx}; };
  const std::vector<RateCase> cases = {
      {"first limited packet builds a full bucket and passes",
       Hook::kIngress,
       {0, 500000},
       std::nullopt,
       {1000},
       {kNoVerdict},
       ExpectedBucket{.rx_tokens = 0, .tx_tokens = kMiB - 1000, .marks_are_now = true},
       1000},
      {"first packet fills the other direction to its own capacity",
       Hook::kIngress,
       {2'000'000, 1},
       std::nullopt,
       {1500},
       {kNoVerdict},
       ExpectedBucket{.rx_tokens = 2'000'000, .tx_tokens = kMiB - 1500, .marks_are_now = true},
       1500},
      {"burst passes exactly what the tokens cover",
       Hook::kIngress,
       {0, 1000},
       future(5000),
       {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
       {kNoVerdict, kNoVerdict, kNoVerdict, kNoVerdict, kNoVerdict, kDrop, kDrop, kDrop},
       ExpectedBucket{.tx_tokens = 0, .tx_mark_advance = 0},
       5000},
      {"a refused packet is not charged; a smaller one after it passes",
       Hook::kIngress,
       {0, 1000},
       future(1000),
       {1500, 500},
       {kDrop, kNoVerdict},
       ExpectedBucket{.tx_tokens = 500, .tx_mark_advance = 0},
       500},
      {"a seeded gap refills and the mark moves by the whole tokens only",
       Hook::kIngress,
       {0, 1},
       Seed{.tx_age_ns = 1000 * kSecond + kSecond / 2},
       {600},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = 400, .tx_mark_advance = 1000 * kSecond},
       600},
      {"a gap shorter than one token keeps the mark where it was",
       Hook::kIngress,
       {0, 1},
       Seed{.tx_age_ns = kSecond / 2},
       {100},
       {kDrop},
       ExpectedBucket{.tx_tokens = 0, .tx_mark_advance = 0},
       0},
      {"one and a half tokens earn one and keep the half",
       Hook::kIngress,
       {0, 1},
       Seed{.tx_age_ns = kSecond + kSecond / 2},
       {100},
       {kDrop},
       ExpectedBucket{.tx_tokens = 1, .tx_mark_advance = kSecond},
       0},
      {"an hour at 1 Gbit/s saturates at the capacity",
       Hook::kIngress,
       {0, 125'000'000},
       Seed{.tx_age_ns = 3600 * static_cast<std::int64_t>(kSecond)},
       {1000},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = 125'000'000 - 1000, .marks_are_now = true},
       1000},
      {"a small limit refills up to 1 MiB only",
       Hook::kIngress,
       {0, 1000},
       Seed{.tx_age_ns = 3600 * static_cast<std::int64_t>(kSecond)},
       {1000},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = kMiB - 1000, .marks_are_now = true},
       1000},
      {"downloads use the rx side and leave tx alone",
       Hook::kEgress,
       {1000, 1000},
       Seed{.rx_tokens = 500, .tx_tokens = 777},
       {1000},
       {kDrop},
       ExpectedBucket{
           .rx_tokens = 500, .tx_tokens = 777, .rx_mark_advance = 0, .tx_mark_advance = 0},
       0},
      {"an upload-only limit leaves downloads alone",
       Hook::kEgress,
       {0, 500000},
       future(0),
       {1000},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = 0, .tx_mark_advance = 0},
       1000},
      {"limits of zero build no bucket",
       Hook::kIngress,
       {0, 0},
       std::nullopt,
       {1500},
       {kNoVerdict},
       std::nullopt,
       1500},
      {"LAN traffic is never limited",
       Hook::kIngress,
       {1, 1},
       future(0),
       {1000},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = 0, .tx_mark_advance = 0},
       1000,
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK(plane.reset());
    MP_ASSERT_OK(plane.enable(true, false));
    MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));
    MP_ASSERT_OK(plane.rate_limit.update(kHostA, c.limits));
    TokenBucketState seeded{};
    if (c.seed) {
      const auto now = static_cast<std::int64_t>(monotonic_now_ns());
      seeded = TokenBucketState{c.seed->rx_tokens, c.seed->tx_tokens,
                                static_cast<std::uint64_t>(now - c.seed->rx_age_ns),
                                static_cast<std::uint64_t>(now - c.seed->tx_age_ns)};
      MP_ASSERT_OK(plane.buckets.update(kHostA, seeded));
    }

    const bool upload = c.hook == Hook::kIngress;
    const std::string& peer = c.lan_peer ? kHostBIp : kInternetIp;
    std::vector<int> verdicts;
    const std::uint64_t before = monotonic_now_ns();
    for (std::size_t length : c.ip_lengths) {
      const auto frame = upload ? ipv4_udp(kHostA, kRouter, kHostAIp, peer, length)
                                : ipv4_udp(kRouter, kHostA, peer, kHostAIp, length);
      MP_ASSERT_OK_AND_ASSIGN(verdict, plane.run(c.hook, frame));
      verdicts.push_back(verdict);
    }
    const std::uint64_t after = monotonic_now_ns();
    EXPECT_EQ(verdicts, c.verdicts);

    MP_ASSERT_OK_AND_ASSIGN(bucket, plane.buckets.lookup(kHostA));
    ASSERT_EQ(bucket.has_value(), c.bucket.has_value());
    if (bucket) {
      EXPECT_EQ(bucket->rx_tokens, c.bucket->rx_tokens);
      EXPECT_EQ(bucket->tx_tokens, c.bucket->tx_tokens);
      if (c.bucket->rx_mark_advance) {
        EXPECT_EQ(bucket->rx_last_ns, seeded.rx_last_ns + *c.bucket->rx_mark_advance);
      }
      if (c.bucket->tx_mark_advance) {
        EXPECT_EQ(bucket->tx_last_ns, seeded.tx_last_ns + *c.bucket->tx_mark_advance);
      }
      if (c.bucket->marks_are_now) {
        const auto& mark = upload ? bucket->tx_last_ns : bucket->rx_last_ns;
        EXPECT_GE(mark, before);
        EXPECT_LE(mark, after);
      }
    }

    MP_ASSERT_OK_AND_ASSIGN(counters, plane.traffic.lookup(kHostA));
    const std::uint64_t counted = !counters    ? 0
                                  : c.lan_peer ? counters->lan_tx_bytes
                                  : upload     ? counters->wan_tx_bytes
                                               : counters->wan_rx_bytes;
    EXPECT_EQ(counted, c.counted) << "dropped packets are not counted";
  }
}

}  // namespace
}  // namespace mp::test
