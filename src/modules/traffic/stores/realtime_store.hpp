#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "modules/traffic/stores/device_traffic.hpp"
#include "utils/mac.hpp"

namespace mp {

// One second of one device. Totals are LAN + WAN, saturating; ipv4 is a.b.c.d as
// a + (b << 8) + (c << 16) + (d << 24), 0 for none. A sample with ts_ms 0 was never written.
struct RealtimeSample {
  std::uint64_t ts_ms = 0;
  std::uint64_t total_rx_rate = 0;
  std::uint64_t total_tx_rate = 0;
  std::uint64_t lan_rx_rate = 0;
  std::uint64_t lan_tx_rate = 0;
  std::uint64_t wan_rx_rate = 0;
  std::uint64_t wan_tx_rate = 0;
  std::uint64_t total_rx_bytes = 0;
  std::uint64_t total_tx_bytes = 0;
  std::uint64_t lan_rx_bytes = 0;
  std::uint64_t lan_tx_bytes = 0;
  std::uint64_t wan_rx_bytes = 0;
  std::uint64_t wan_tx_bytes = 0;
  std::uint64_t last_online_ts = 0;
  std::uint64_t ipv4 = 0;

  bool operator==(const RealtimeSample&) const = default;
};

RealtimeSample make_realtime_sample(std::uint64_t now_ms, const DeviceTraffic& device);

// One device's per-second window: slot i holds the sample of the latest second s with
// s mod window = i. Storage grows as seconds arrive, up to `window` samples, so a large window
// costs memory only once it has been filled; reads see exactly the slots of a full-size ring.
class RealtimeRing {
 public:
  explicit RealtimeRing(std::uint32_t window);  // 0 is read as 3600

  std::uint32_t window() const { return window_; }
  std::uint64_t last_slot() const { return last_slot_; }

  // Writes the sample of Unix second `second` into its slot.
  void write(std::uint64_t second, const RealtimeSample& sample);

  // The sample in slot i (a never-written one, ts_ms 0, when it has none).
  RealtimeSample at_slot(std::uint64_t slot) const;

  // Calls fn(sample) for every slot that has been written.
  template <typename Fn>
  void for_each_written(Fn&& fn) const {
    for (const auto& sample : stored_) {
      if (sample.ts_ms != 0) fn(sample);
    }
  }

  // Samples held in memory now (at most window).
  std::size_t stored_slots() const { return stored_.size(); }

 private:
  std::uint32_t window_;
  std::uint64_t last_slot_ = 0;
  std::uint64_t first_slot_ = 0;  // slot of stored_[0]
  bool started_ = false;
  // stored_[p] holds slot (first_slot_ + p) mod window_.
  std::vector<RealtimeSample> stored_;
};

// The all-devices timeline row: ts_ms, then the saturating sums of sample fields 1 to 12.
struct TimelineRow {
  std::uint64_t ts_ms = 0;
  std::array<std::uint64_t, 12> sums{};

  bool operator==(const TimelineRow&) const = default;
};

// The traffic module's per-second store, shared by the traffic cycle and the HTTP handlers.
class RealtimeStore {
 public:
  explicit RealtimeStore(std::uint32_t window) : window_(window) {}

  // The configured window (0 means 3600 for every ring).
  std::uint32_t window() const { return window_; }

  // Takes one tick's samples for these devices under one lock (creating missing rings).
  void record_samples(std::uint64_t now_ms,
                      const std::vector<std::pair<MacAddress, DeviceTraffic>>& devices);

  // Forgets a device (device deletion through the API).
  bool remove_device(const MacAddress& mac);

  // A copy of one device's ring, if it has one.
  std::optional<RealtimeRing> ring_of(const MacAddress& mac) const;

  // Runs fn(const std::map<MacAddress, RealtimeRing>&) with the ring map locked.
  template <typename Fn>
  decltype(auto) with_rings(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(std::as_const(rings_));
  }

 private:
  std::uint32_t window_;
  mutable std::mutex mutex_;
  std::map<MacAddress, RealtimeRing> rings_;
};

// One device's written samples with ts_ms in [start_ms, end_ms), by ts_ms ascending; empty
// without a ring.
std::vector<RealtimeSample> device_realtime_samples(const RealtimeStore& store,
                                                    const MacAddress& mac, std::uint64_t start_ms,
                                                    std::uint64_t end_ms);

// Rows of every distinct ts_ms in [start_ms, end_ms) over all devices, ascending.
std::vector<TimelineRow> aggregate_realtime_timeline(const RealtimeStore& store,
                                                     std::uint64_t start_ms, std::uint64_t end_ms);

}  // namespace mp
