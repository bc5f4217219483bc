#include <gtest/gtest.h>

#include "dataplane/table_support.hpp"

namespace mp::test {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ULL;
constexpr std::uint64_t kMiB = 1048576;
// A refill mark this far in the future earns nothing while the test runs.
constexpr std::int64_t kFuture = -3600 * static_cast<std::int64_t>(kSecond);
constexpr std::int64_t kHour = 3600 * static_cast<std::int64_t>(kSecond);

// The refill mark `age_ns` before `now` (after it when negative), kept within the clock's range:
// on a machine up for less than the age the mark is the clock's first instant. Only rows whose
// outcome holds for any gap of more than a few seconds use ages that large.
std::uint64_t mark_before(std::uint64_t now, std::int64_t age_ns) {
  if (age_ns < 0) return now + static_cast<std::uint64_t>(-age_ns);
  const auto age = static_cast<std::uint64_t>(age_ns);
  return age < now ? now - age : 1;
}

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
       Seed{.tx_tokens = 1000, .tx_age_ns = 3 * kSecond + kSecond / 2},
       {600},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = 403, .tx_mark_advance = 3 * kSecond},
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
      {"an hour at 1 Gbit/s fills to the capacity",
       Hook::kIngress,
       {0, 125'000'000},
       Seed{.tx_age_ns = kHour},
       {1000},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = 125'000'000 - 1000, .marks_are_now = true},
       1000},
      {"a gap times the limit beyond 64 bits saturates instead of wrapping",
       Hook::kIngress,
       {0, 20'000'000'000},
       Seed{.tx_age_ns = static_cast<std::int64_t>(kSecond)},
       {1000},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = UINT64_MAX / kSecond - 1000, .marks_are_now = true},
       1000},
      // Above 1.8e10 B/s a refill's tokens times 10^9 would pass 64 bits; such a refill is one
      // whose gap times the limit saturates, so it earns what 64 bits hold and moves the mark
      // to now, never a wrapped amount that leaves the mark behind to be earned again.
      {"a limit far above 1.8e10 B/s earns what 64 bits hold over half a second",
       Hook::kIngress,
       {0, 100'000'000'000},
       Seed{.tx_age_ns = static_cast<std::int64_t>(kSecond / 2)},
       {1000},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = UINT64_MAX / kSecond - 1000, .marks_are_now = true},
       1000},
      {"the largest limit earns what 64 bits hold over a millisecond",
       Hook::kIngress,
       {0, UINT64_MAX},
       Seed{.tx_age_ns = static_cast<std::int64_t>(kSecond / 1000)},
       {1000},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = UINT64_MAX / kSecond - 1000, .marks_are_now = true},
       1000},
      {"the largest limit fills to its capacity without wrapping",
       Hook::kIngress,
       {0, UINT64_MAX},
       Seed{.tx_tokens = UINT64_MAX - 10, .tx_age_ns = static_cast<std::int64_t>(kSecond / 1000)},
       {1000},
       {kNoVerdict},
       ExpectedBucket{.tx_tokens = UINT64_MAX - 1000, .marks_are_now = true},
       1000},
      {"a small limit refills up to 1 MiB only",
       Hook::kIngress,
       {0, 1000},
       Seed{.tx_tokens = kMiB - 10, .tx_age_ns = 2 * static_cast<std::int64_t>(kSecond)},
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
      const std::uint64_t now = monotonic_now_ns();
      seeded = TokenBucketState{c.seed->rx_tokens, c.seed->tx_tokens,
                                mark_before(now, c.seed->rx_age_ns),
                                mark_before(now, c.seed->tx_age_ns)};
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

// A sender that keeps its bucket empty gets the limit, however closely its packets follow each
// other: each run earns a fraction of a token, and the fractions add up instead of being lost.
// The bucket starts empty at a known mark; the sender runs until the clock has moved on and a
// packet has just been refused. Then every byte earned since the mark has passed or is still
// in the bucket, fewer than one packet's worth is left, and what passed is the limit over the
// time the sender ran, give or take one packet.
TEST(RateLimit, SteadySenderGetsTheLimit) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());

  struct SenderCase {
    std::string name;
    std::uint64_t limit;  // bytes per second; divides 10^9, so each token costs whole ns
    std::size_t ip_length;
  };
  const std::vector<SenderCase> cases = {
      {"small packets, each earning less than a token", 100'000, 28},
      {"full-size packets at 1 MB/s", 1'000'000, 1500},
  };
  constexpr std::uint64_t kRunFor = kSecond / 5;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK(plane.reset());
    MP_ASSERT_OK(plane.enable(true, false));
    MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));
    MP_ASSERT_OK(plane.rate_limit.update(kHostA, RateLimitEntry{0, c.limit}));
    const std::uint64_t start = monotonic_now_ns();
    MP_ASSERT_OK(plane.buckets.update(kHostA, TokenBucketState{0, 0, start, start}));

    const auto frame = ipv4_udp(kHostA, kRouter, kHostAIp, kInternetIp, c.ip_length);
    std::uint64_t last_run = start;
    std::uint64_t runs = 0;
    int verdict = kNoVerdict;
    while (last_run - start < kRunFor || verdict != kDrop) {
      ASSERT_LT(last_run - start, 20 * kSecond) << "no packet refused after " << runs << " runs";
      last_run = monotonic_now_ns();
      MP_ASSERT_OK_AND_ASSIGN(v, plane.run(Hook::kIngress, frame));
      verdict = v;
      ++runs;
    }
    const std::uint64_t end = monotonic_now_ns();

    MP_ASSERT_OK_AND_ASSIGN(bucket, plane.buckets.lookup(kHostA));
    MP_ASSERT_OK_AND_ASSIGN(counters, plane.traffic.lookup(kHostA));
    ASSERT_TRUE(bucket.has_value());
    ASSERT_TRUE(counters.has_value());
    const std::uint64_t passed = counters->wan_tx_bytes;
    const std::uint64_t token_ns = kSecond / c.limit;
    EXPECT_EQ(passed % c.ip_length, 0u);
    EXPECT_LT(bucket->tx_tokens, c.ip_length) << "the last packet was refused";
    EXPECT_LE(bucket->tx_last_ns, end);
    EXPECT_GT(bucket->tx_last_ns + token_ns, last_run) << "the mark keeps up with the clock";
    EXPECT_EQ(passed + bucket->tx_tokens, (bucket->tx_last_ns - start) / token_ns)
        << "every token earned since the mark passed or is still there";
    EXPECT_LE(passed, (end - start) / token_ns);
    EXPECT_GE(passed + c.ip_length + 1, (last_run - start) / token_ns)
        << runs << " runs in " << (last_run - start) << " ns";
  }
}

}  // namespace
}  // namespace mp::test
