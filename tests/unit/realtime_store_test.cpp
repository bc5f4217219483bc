/*
 * Checks the realtime traffic store. One device's counters become a sample with derived totals.
 * The per-device ring grows on demand but still reads slot for slot like a ring allocated at full
 * size. Timeline queries pick samples by a half-open millisecond window and sum every device that
 * shares a stamp. Totals and sums must saturate at the 64-bit maximum instead of wrapping, and the
 * all-devices rows are checked both against hand-computed numbers and against sums built from each
 * device's own samples.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "modules/traffic/stores/realtime_store.hpp"

namespace mp {
namespace {

const MacAddress kFirstDevice{0xaa, 0, 0, 0, 0, 1};
const MacAddress kSecondDevice{0xbb, 0, 0, 0, 0, 2};

// Only three fields are set and the rest stay as default-constructed, so the totals asserted below
// come from these three values alone.
DeviceTraffic traffic(std::uint64_t wan_rx_rate, std::uint64_t lan_rx_rate,
                      std::uint64_t wan_rx_bytes) {
  DeviceTraffic d;
  d.rates.wan_rx = wan_rx_rate;
  d.rates.lan_rx = lan_rx_rate;
  d.bytes.wan_rx = wan_rx_bytes;
  return d;
}

TEST(RealtimeSample, FieldsFromTheDevice) {
  DeviceTraffic d;
  d.rates.lan_rx = 1;
  d.rates.lan_tx = 2;
  d.rates.wan_rx = std::numeric_limits<std::uint64_t>::max();
  d.rates.wan_tx = 4;
  d.bytes.lan_rx = 10;
  d.bytes.lan_tx = 20;
  d.bytes.wan_rx = 30;
  d.bytes.wan_tx = 40;
  d.last_online_ts = 99;
  d.ipv4 = std::array<std::uint8_t, 4>{192, 168, 1, 20};
  // Fields in order: stamp, total rx/tx rates, lan rx/tx rates, wan rx/tx rates, total rx/tx
  // bytes, lan rx/tx bytes, wan rx/tx bytes, last online, packed address. Each total is wan plus
  // lan: max + 1 saturates to max, 4 + 2 gives 6, 30 + 10 gives 40, and 40 + 20 gives 60. The
  // address packs its first octet into the lowest byte.
  const RealtimeSample want{5000,
                            std::numeric_limits<std::uint64_t>::max() /* saturates */,
                            6,
                            1,
                            2,
                            std::numeric_limits<std::uint64_t>::max(),
                            4,
                            40,
                            60,
                            10,
                            20,
                            30,
                            40,
                            99,
                            192u + (168u << 8) + (1u << 16) + (20ull << 24)};
  EXPECT_EQ(make_realtime_sample(5000, d), want);
  // With no address the packed field reads 0.
  d.ipv4.reset();
  EXPECT_EQ(make_realtime_sample(5000, d).ipv4, 0u);
}

// The slot model of a ring allocated at full size, to compare the growing ring against.
struct FullRing {
  // Every slot exists from the start; a write lands in slot second modulo window, so second 1003
  // in a window of 600 goes to slot 403.
  explicit FullRing(std::uint32_t window) : samples(window) {}
  void write(std::uint64_t second, const RealtimeSample& s) {
    samples[second % samples.size()] = s;
  }
  std::vector<RealtimeSample> samples;
};

TEST(RealtimeRing, GrowsButReadsLikeAFullRing) {
  struct Row {
    const char* name;
    std::uint32_t window;
    std::vector<std::uint64_t> seconds;
    std::size_t max_stored;
  };
  const Row rows[] = {
      {"a few seconds use a few slots", 600, {1000, 1001, 1002}, 3},
      {"missed ticks leave unwritten slots", 600, {1000, 1003, 1004}, 5},
      {"wraps and overwrites", 5, {7, 8, 9, 10, 11, 12, 13}, 5},
      {"clock steps back", 10, {105, 106, 103, 104}, 10},
      {"a jump fills at most the window", 4, {1, 1000001, 1000002}, 4},
      {"window 0 means an hour", 0, {7200, 10799}, 3600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RealtimeRing ring(row.window);
    // The model uses 3600 for window 0 because the ring reports that size as its window.
    FullRing full(row.window == 0 ? 3600 : row.window);
    EXPECT_EQ(ring.window(), full.samples.size());
    for (auto s : row.seconds) {
      RealtimeSample sample;
      sample.ts_ms = s * 1000 + 7;
      sample.wan_rx_rate = s;
      ring.write(s, sample);
      full.write(s, sample);
      // last_slot must follow the same rule as the model; for example, second 13 in a window of 5
      // is slot 3.
      EXPECT_EQ(ring.last_slot(), s % full.samples.size());
    }
    // Every slot is compared, including slots never written, which must read as a default sample
    // in both rings.
    for (std::uint64_t slot = 0; slot < full.samples.size(); ++slot) {
      ASSERT_EQ(ring.at_slot(slot), full.samples[slot]) << "slot " << slot;
    }
    // Bounds the memory the ring holds. Seconds 1000, 1003 and 1004 in a 600-second window span
    // slots 400 to 404, so at most 5 are stored. A jump of a million seconds in a window of 4
    // still stores no more than 4.
    EXPECT_LE(ring.stored_slots(), row.max_stored);
  }
}

TEST(RealtimeTimeline, Windows) {
  RealtimeStore store(600);
  // Samples land at 10 000 ms for both devices, 11 000 ms for the first and 12 500 ms for the
  // second; a stamp need not fall on a whole second.
  store.record_samples(
      10'000, {{kFirstDevice, traffic(1, 2, 100)}, {kSecondDevice, traffic(10, 20, 1000)}});
  store.record_samples(11'000, {{kFirstDevice, traffic(3, 4, 300)}});
  store.record_samples(12'500, {{kSecondDevice, traffic(5, 6, 500)}});

  struct Row {
    const char* name;
    std::uint64_t start, end;
    std::vector<std::uint64_t> stamps;
  };
  const Row rows[] = {
      {"everything", 0, 100'000, {10'000, 11'000, 12'500}},
      {"start included, end excluded", 10'000, 12'500, {10'000, 11'000}},
      {"empty window", 11'000, 11'000, {}},
      {"reversed window", 12'000, 11'000, {}},
      {"after the last sample", 12'501, 20'000, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Windows are half-open, with the start included and the end excluded; an empty or reversed
    // window yields no rows.
    const auto rows_out = aggregate_realtime_timeline(store, row.start, row.end);
    std::vector<std::uint64_t> stamps;
    for (const auto& r : rows_out) stamps.push_back(r.ts_ms);
    EXPECT_EQ(stamps, row.stamps);
  }

  const auto all = aggregate_realtime_timeline(store, 0, 100'000);
  ASSERT_EQ(all.size(), 3u);
  // Two devices at one ts_ms: one row of sums (total rx, ..., wan rx bytes).
  EXPECT_EQ(all[0].sums[0], 33u);     // total_rx_rate 3 + 30
  // lan rx is 2 + 20 = 22, wan rx is 1 + 10 = 11, and wan rx bytes are 100 + 1000 = 1100.
  EXPECT_EQ(all[0].sums[2], 22u);     // lan_rx_rate
  EXPECT_EQ(all[0].sums[4], 11u);     // wan_rx_rate
  EXPECT_EQ(all[0].sums[10], 1100u);  // wan_rx_bytes
}

TEST(RealtimeTimeline, OneDeviceInTimeOrderAfterAWrap) {
  // In a window of 3, second 13 overwrites slot 1, which held second 10, leaving slots 0, 1 and 2
  // with seconds 12, 13 and 11. The result must come back in time order, not slot order.
  RealtimeStore store(3);
  for (std::uint64_t s : {10, 11, 12, 13})
    store.record_samples(s * 1000, {{kFirstDevice, traffic(s, 0, 0)}});
  std::vector<std::uint64_t> stamps;
  for (const auto& sample : device_realtime_samples(store, kFirstDevice, 0, 100'000)) {
    stamps.push_back(sample.ts_ms);
  }
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{11'000, 12'000, 13'000}));
  // A device never recorded yields an empty result, not an error.
  EXPECT_TRUE(device_realtime_samples(store, kSecondDevice, 0, 100'000).empty());
}

// The all-devices rows against the plain sum of each device's own samples, stamp by stamp, over
// rings that wrapped at different seconds, miss seconds, or carry stamps no other ring has.
TEST(RealtimeTimeline, RowsSumEveryDevicesSamplesOfTheirStamp) {
  const MacAddress kThirdDevice{0xcc, 0, 0, 0, 0, 3};
  struct Write {
    MacAddress mac;
    std::vector<std::uint64_t> seconds;
    std::uint64_t offset_ms;  // into each second: devices written by other ticks
  };
  struct Row {
    const char* name;
    std::uint32_t window;
    std::vector<Write> writes;
    std::uint64_t start_ms, end_ms;
  };
  // Both ends are inclusive, so range(1, 12) gives twelve seconds.
  const auto range = [](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto s = from; s <= to; ++s) out.push_back(s);
    return out;
  };
  const Row rows[] = {
      {"rings wrapped at different seconds",
       5,
       {{kFirstDevice, range(1, 12), 0},
        {kSecondDevice, range(3, 9), 0},
        {kThirdDevice, range(8, 14), 0}},
       0,
       100'000},
      {"missing seconds, and stamps of one device only",
       10,
       {{kFirstDevice, {1, 2, 4, 7, 8}, 0},
        {kSecondDevice, {2, 3, 4, 9}, 0},
        {kThirdDevice, {2, 5, 8}, 500}},
       0,
       100'000},
      {"a window cutting into every ring",
       6,
       {{kFirstDevice, range(1, 20), 0},
        {kSecondDevice, {11, 13, 15, 17, 19}, 0},
        {kThirdDevice, range(10, 20), 250}},
       14'000,
       18'300},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RealtimeStore store(row.window);
    for (const auto& write : row.writes) {
      for (auto second : write.seconds) {
        // Each sample's wan rx rate is its second, its lan rx rate is the offset, and its wan rx
        // bytes are seven times the second. Rows from different devices and seconds therefore
        // carry different values. The 500 ms and 250 ms offsets give the third device stamps no
        // other device has.
        store.record_samples(second * 1000 + write.offset_ms,
                             {{write.mac, traffic(second, write.offset_ms, second * 7)}});
      }
    }
    // std::map keeps the expected rows sorted by stamp, the order the timeline must return.
    std::map<std::uint64_t, std::array<std::uint64_t, 12>> expected;
    for (const auto& mac : {kFirstDevice, kSecondDevice, kThirdDevice}) {
      for (const auto& s : device_realtime_samples(store, mac, row.start_ms, row.end_ms)) {
        auto& sums = expected[s.ts_ms];
        const std::uint64_t fields[12] = {s.total_rx_rate,  s.total_tx_rate,  s.lan_rx_rate,
                                          s.lan_tx_rate,    s.wan_rx_rate,    s.wan_tx_rate,
                                          s.total_rx_bytes, s.total_tx_bytes, s.lan_rx_bytes,
                                          s.lan_tx_bytes,   s.wan_rx_bytes,   s.wan_tx_bytes};
        for (std::size_t i = 0; i < 12; ++i) sums[i] += fields[i];
      }
    }
    std::vector<TimelineRow> want;
    for (const auto& [ts, sums] : expected) want.push_back(TimelineRow{ts, sums});
    // Keeps the comparison from passing only because both sides are empty.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(aggregate_realtime_timeline(store, row.start_ms, row.end_ms), want);
  }
}

TEST(RealtimeTimeline, SumsSaturate) {
  RealtimeStore store(60);
  const auto big = std::numeric_limits<std::uint64_t>::max() - 1;
  // Each device holds max − 1 wan rx bytes; their sum would wrap, so the row must hold the maximum
  // instead.
  store.record_samples(5'000,
                       {{kFirstDevice, traffic(0, 0, big)}, {kSecondDevice, traffic(0, 0, big)}});
  const auto rows = aggregate_realtime_timeline(store, 0, 10'000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sums[10], std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace mp
