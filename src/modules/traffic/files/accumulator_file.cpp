#include "modules/traffic/files/accumulator_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/atomic_file.hpp"
#include "utils/clock.hpp"
#include "utils/log.hpp"
#include "utils/strict_json.hpp"

namespace mp {
namespace {

json::Value encode_stats(const MetricStats& s) {
  json::Value v = json::Value::object();
  v["samples"] = s.samples;
  v["avg"] = s.avg;
  v["max"] = s.max;
  v["min"] = s.min;
  v["p90"] = s.p90;
  v["p95"] = s.p95;
  v["p99"] = s.p99;
  return v;
}

json::Value encode_accumulator(const DeviceStatsAccumulator& a) {
  json::Value v = json::Value::object();
  v["ts_start_ms"] = a.ts_start_ms;
  v["ts_end_ms"] = a.ts_end_ms;
  v["wan_rx_rate"] = encode_stats(a.wan_rx_rate);
  v["wan_tx_rate"] = encode_stats(a.wan_tx_rate);
  v["wan_rx_bytes_start"] = a.bytes_start.wan_rx;
  v["wan_tx_bytes_start"] = a.bytes_start.wan_tx;
  v["wan_rx_bytes"] = a.bytes.wan_rx;
  v["wan_tx_bytes"] = a.bytes.wan_tx;
  v["lan_rx_rate"] = encode_stats(a.lan_rx_rate);
  v["lan_tx_rate"] = encode_stats(a.lan_tx_rate);
  v["lan_rx_bytes_start"] = a.bytes_start.lan_rx;
  v["lan_tx_bytes_start"] = a.bytes_start.lan_tx;
  v["lan_rx_bytes"] = a.bytes.lan_rx;
  v["lan_tx_bytes"] = a.bytes.lan_tx;
  v["last_online_ts"] = a.last_online_ts;
  if (a.ipv4) {
    v["ipv4"] = json::Value::array({(*a.ipv4)[0], (*a.ipv4)[1], (*a.ipv4)[2], (*a.ipv4)[3]});
  } else {
    v["ipv4"] = nullptr;
  }
  v["is_first_sample"] = a.is_first_sample;
  v["needs_recalibration"] = a.needs_recalibration;
  return v;
}

Result<MetricStats> decode_stats(const json::Value& v) {
  MetricStats s;
  auto done = json::decode_record(
      v, "struct MetricStats",
      {json::field("samples", s.samples), json::field("avg", s.avg), json::field("max", s.max),
       json::field("min", s.min), json::field("p90", s.p90), json::field("p95", s.p95),
       json::field("p99", s.p99)});
  if (!done) return std::unexpected(done.error());
  return s;
}

Result<DeviceStatsAccumulator> decode_accumulator(const json::Value& v) {
  DeviceStatsAccumulator a;
  a.needs_recalibration = false;
  auto done = json::decode_record(
      v, "struct DeviceStatsAccumulator",
      {json::field("ts_start_ms", a.ts_start_ms), json::field("ts_end_ms", a.ts_end_ms),
       json::field("wan_rx_rate", a.wan_rx_rate, decode_stats),
       json::field("wan_tx_rate", a.wan_tx_rate, decode_stats),
       json::field("wan_rx_bytes_start", a.bytes_start.wan_rx),
       json::field("wan_tx_bytes_start", a.bytes_start.wan_tx),
       json::field("wan_rx_bytes", a.bytes.wan_rx), json::field("wan_tx_bytes", a.bytes.wan_tx),
       json::field("lan_rx_rate", a.lan_rx_rate, decode_stats),
       json::field("lan_tx_rate", a.lan_tx_rate, decode_stats),
       json::field("lan_rx_bytes_start", a.bytes_start.lan_rx),
       json::field("lan_tx_bytes_start", a.bytes_start.lan_tx),
       json::field("lan_rx_bytes", a.bytes.lan_rx), json::field("lan_tx_bytes", a.bytes.lan_tx),
       json::field("last_online_ts", a.last_online_ts), json::field("ipv4", a.ipv4),
       json::field("is_first_sample", a.is_first_sample),
       json::optional_field("needs_recalibration", a.needs_recalibration)});
  if (!done) return std::unexpected(done.error());
  return a;
}

// One element of "accumulators": a pair [key, accumulator].
Result<std::pair<std::string, DeviceStatsAccumulator>> decode_pair(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a tuple of size 2"));
  if (v.size() != 2) {
    return fail(fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
  }
  auto key = json::read_string(v[0]);
  if (!key) return std::unexpected(key.error());
  auto acc = decode_accumulator(v[1]);
  if (!acc) return std::unexpected(acc.error());
  return std::pair{std::move(*key), std::move(*acc)};
}

Result<std::vector<std::pair<std::string, DeviceStatsAccumulator>>> decode_pairs(
    const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::pair<std::string, DeviceStatsAccumulator>> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto pair = decode_pair(element);
    if (!pair) return std::unexpected(pair.error());
    out.push_back(std::move(*pair));
  }
  return out;
}

}  // namespace

std::string encode_accumulator_snapshot(const AccumulatorSnapshot& snapshot) {
  json::Value root = json::Value::object();
  root["saved_at_ms"] = snapshot.saved_at_ms;
  json::Value list = json::Value::array();
  for (const auto& [key, acc] : snapshot.accumulators) {
    list.push_back(json::Value::array({json::Value(key), encode_accumulator(acc)}));
  }
  root["accumulators"] = std::move(list);
  return json::dump_pretty(root);
}

Result<AccumulatorSnapshot> decode_accumulator_snapshot(std::string_view text) {
  auto root = json::parse_strict_json(text);
  if (!root) return std::unexpected(root.error());
  AccumulatorSnapshot snapshot;
  auto done =
      json::decode_record(*root, "struct AccumulatorSnapshot",
                          {json::field("saved_at_ms", snapshot.saved_at_ms),
                           json::field("accumulators", snapshot.accumulators, decode_pairs)});
  if (!done) return std::unexpected(done.error());
  return snapshot;
}

Result<void> save_accumulators(LongTermStore& store) {
  // The map is copied under its lock and written without it: the HTTP handlers that read the
  // hour in progress never wait on the disk. Writers queue on the file lock, so an older copy
  // never lands after a newer one.
  std::lock_guard file_lock(store.accumulator_file_mutex());
  AccumulatorSnapshot snapshot;
  {
    std::lock_guard lock(store.accumulators.mutex);
    snapshot.accumulators.reserve(store.accumulators.value.size());
    for (const auto& [mac, acc] : store.accumulators.value) {
      snapshot.accumulators.emplace_back(mac_to_hex(mac), clone_device_stats_accumulator(acc));
    }
  }
  const auto path = store.dir() / kAccumulatorFileName;
  if (snapshot.accumulators.empty()) {
    std::error_code ec;
    const bool present =
        std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    if (ec || !present) return {};  // cannot tell: counts as absent
    if (!std::filesystem::remove(path, ec) && ec) {
      return std::unexpected(os_error(fmt::format("remove {}", path.string()), ec.value()));
    }
    return {};
  }
  snapshot.saved_at_ms = epoch_ms(store.clock());
  const auto bytes = encode_accumulator_snapshot(snapshot);
  std::error_code ec;
  std::filesystem::create_directories(store.dir(), ec);
  if (ec) {
    return std::unexpected(os_error(fmt::format("create {}", store.dir().string()), ec.value()));
  }
  if (auto written = replace_file_atomically(path, bytes); !written) return written;
  logging::get(logging::kStorageTraffic)
      ->debug("Saved {} accumulator(s) to {}", snapshot.accumulators.size(), path.string());
  return {};
}

}  // namespace mp
