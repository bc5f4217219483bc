#include "modules/traffic/stores/realtime_store.hpp"

#include <algorithm>

#include "modules/traffic/cycle/traffic_arithmetic.hpp"
#include "utils/sorted_walk.hpp"

namespace mp {

RealtimeSample make_realtime_sample(std::uint64_t now_ms, const DeviceTraffic& d) {
  RealtimeSample s;
  s.ts_ms = now_ms;
  s.total_rx_rate = d.rates.total_rx();
  s.total_tx_rate = d.rates.total_tx();
  s.lan_rx_rate = d.rates.lan_rx;
  s.lan_tx_rate = d.rates.lan_tx;
  s.wan_rx_rate = d.rates.wan_rx;
  s.wan_tx_rate = d.rates.wan_tx;
  s.total_rx_bytes = d.bytes.total_rx();
  s.total_tx_bytes = d.bytes.total_tx();
  s.lan_rx_bytes = d.bytes.lan_rx;
  s.lan_tx_bytes = d.bytes.lan_tx;
  s.wan_rx_bytes = d.bytes.wan_rx;
  s.wan_tx_bytes = d.bytes.wan_tx;
  s.last_online_ts = d.last_online_ts;
  if (d.ipv4) {
    const auto& a = *d.ipv4;
    s.ipv4 = std::uint64_t{a[0]} | (std::uint64_t{a[1]} << 8) | (std::uint64_t{a[2]} << 16) |
             (std::uint64_t{a[3]} << 24);
  }
  return s;
}

RealtimeRing::RealtimeRing(std::uint32_t window) : window_(window == 0 ? 3600 : window) {}

void RealtimeRing::write(std::uint64_t second, const RealtimeSample& sample) {
  const std::uint64_t slot = second % window_;
  if (!started_) {
    first_slot_ = slot;
    started_ = true;
  }
  // Both slots lie below the window: one subtraction in place of a division.
  const auto position = static_cast<std::size_t>(
      slot >= first_slot_ ? slot - first_slot_ : slot + window_ - first_slot_);
  if (position >= stored_.size()) {
    // Seconds skipped in between are slots never written, as in a full-size ring.
    if (position + 1 > stored_.capacity()) {
      // A window of up to 1 MiB of samples is reserved whole on the first write: fresh heap
      // pages become resident only as seconds are written, and the ring never moves while it
      // fills. A larger one grows by doubling.
      constexpr std::size_t kReservedWhole = (1u << 20) / sizeof(RealtimeSample);
      const std::size_t room =
          window_ <= kReservedWhole ? window_ : std::max(position + 1, stored_.capacity() * 2);
      stored_.reserve(std::min<std::size_t>(window_, room));
    }
    stored_.resize(position + 1);
  }
  stored_[position] = sample;
  last_slot_ = slot;
}

RealtimeSample RealtimeRing::at_slot(std::uint64_t slot) const {
  if (!started_ || slot >= window_) return {};
  const auto position = static_cast<std::size_t>((slot + window_ - first_slot_) % window_);
  return position < stored_.size() ? stored_[position] : RealtimeSample{};
}

void RealtimeStore::record_samples(
    std::uint64_t now_ms, const std::vector<std::pair<MacAddress, DeviceTraffic>>& devices) {
  const std::uint64_t second = now_ms / 1000;
  std::lock_guard lock(mutex_);
  auto at = rings_.begin();
  for (const auto& [mac, device] : devices) {
    at = seek_forward(rings_, at, mac);
    if (at == rings_.end() || at->first != mac)
      at = rings_.emplace_hint(at, mac, RealtimeRing(window_));
    at->second.write(second, make_realtime_sample(now_ms, device));
  }
}

bool RealtimeStore::remove_device(const MacAddress& mac) {
  std::lock_guard lock(mutex_);
  return rings_.erase(mac) > 0;
}

std::optional<RealtimeRing> RealtimeStore::ring_of(const MacAddress& mac) const {
  std::lock_guard lock(mutex_);
  auto it = rings_.find(mac);
  if (it == rings_.end()) return std::nullopt;
  return it->second;
}

std::vector<RealtimeSample> device_realtime_samples(const RealtimeStore& store,
                                                    const MacAddress& mac, std::uint64_t start_ms,
                                                    std::uint64_t end_ms) {
  std::vector<RealtimeSample> out;
  store.with_rings([&](const std::map<MacAddress, RealtimeRing>& rings) {
    auto it = rings.find(mac);
    if (it == rings.end()) return;
    it->second.for_each_written([&](const RealtimeSample& s) {
      if (s.ts_ms >= start_ms && s.ts_ms < end_ms) out.push_back(s);
    });
  });
  std::stable_sort(out.begin(), out.end(), [](const RealtimeSample& a, const RealtimeSample& b) {
    return a.ts_ms < b.ts_ms;
  });
  return out;
}

std::vector<TimelineRow> aggregate_realtime_timeline(const RealtimeStore& store,
                                                     std::uint64_t start_ms, std::uint64_t end_ms) {
  std::map<std::uint64_t, std::array<std::uint64_t, 12>> rows;
  store.with_rings([&](const std::map<MacAddress, RealtimeRing>& rings) {
    for (const auto& [mac, ring] : rings) {
      // Every ring is written by the same ticks and holds at most two ascending runs, so the
      // row after the last one used is nearly always the next sample's: a search only where a
      // run starts or a second is missing.
      auto row = rows.end();
      ring.for_each_written([&](const RealtimeSample& s) {
        if (s.ts_ms < start_ms || s.ts_ms >= end_ms) return;
        if (row == rows.end() || row->first != s.ts_ms) {
          row = rows.lower_bound(s.ts_ms);
          if (row == rows.end() || row->first != s.ts_ms)
            row = rows.emplace_hint(row, s.ts_ms, std::array<std::uint64_t, 12>{});
        }
        auto& sums = row->second;
        ++row;
        const std::uint64_t fields[12] = {s.total_rx_rate,  s.total_tx_rate,  s.lan_rx_rate,
                                          s.lan_tx_rate,    s.wan_rx_rate,    s.wan_tx_rate,
                                          s.total_rx_bytes, s.total_tx_bytes, s.lan_rx_bytes,
                                          s.lan_tx_bytes,   s.wan_rx_bytes,   s.wan_tx_bytes};
        for (std::size_t i = 0; i < 12; ++i) sums[i] = saturating_add(sums[i], fields[i]);
      });
    }
  });
  std::vector<TimelineRow> out;
  out.reserve(rows.size());
  for (const auto& [ts, sums] : rows) out.push_back(TimelineRow{ts, sums});
  return out;
}

}  // namespace mp
