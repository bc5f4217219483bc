/*
 * Turns a device statistics accumulator, or a whole snapshot of them, into a JSON object tree and
 * dumps the snapshot in the library's pretty form. Byte counters are flattened beside their start
 * values, and each rate's statistics become an object nested inside the accumulator's.
 */
#include "support/accumulator_json_tree.hpp"

#include "utils/strict_json.hpp"

namespace mp::test {
namespace {

// The seven statistics of one rate, samples through p99, become one nested object.
json::Value metric_stats_tree(const MetricStats& s) {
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

}  // namespace

json::Value accumulator_json_tree(const DeviceStatsAccumulator& a) {
  json::Value v = json::Value::object();
  v["ts_start_ms"] = a.ts_start_ms;
  v["ts_end_ms"] = a.ts_end_ms;
  v["wan_rx_rate"] = metric_stats_tree(a.wan_rx_rate);
  v["wan_tx_rate"] = metric_stats_tree(a.wan_tx_rate);
  v["wan_rx_bytes_start"] = a.bytes_start.wan_rx;
  v["wan_tx_bytes_start"] = a.bytes_start.wan_tx;
  v["wan_rx_bytes"] = a.bytes.wan_rx;
  v["wan_tx_bytes"] = a.bytes.wan_tx;
  v["lan_rx_rate"] = metric_stats_tree(a.lan_rx_rate);
  v["lan_tx_rate"] = metric_stats_tree(a.lan_tx_rate);
  v["lan_rx_bytes_start"] = a.bytes_start.lan_rx;
  v["lan_tx_bytes_start"] = a.bytes_start.lan_tx;
  v["lan_rx_bytes"] = a.bytes.lan_rx;
  v["lan_tx_bytes"] = a.bytes.lan_tx;
  v["last_online_ts"] = a.last_online_ts;
  // An absent address is written as null rather than left out, so the ipv4 key is always present;
  // a present one becomes an array of its four elements in index order.
  if (a.ipv4) {
    v["ipv4"] = json::Value::array({(*a.ipv4)[0], (*a.ipv4)[1], (*a.ipv4)[2], (*a.ipv4)[3]});
  } else {
    v["ipv4"] = nullptr;
  }
  v["is_first_sample"] = a.is_first_sample;
  v["needs_recalibration"] = a.needs_recalibration;
  return v;
}

std::string accumulator_snapshot_through_json_tree(const AccumulatorSnapshot& snapshot) {
  json::Value root = json::Value::object();
  root["saved_at_ms"] = snapshot.saved_at_ms;
  json::Value list = json::Value::array();
  // Each entry becomes a two-element array of key and accumulator object, in the snapshot's
  // iteration order, rather than an object keyed by it.
  for (const auto& [key, accumulator] : snapshot.accumulators) {
    list.push_back(json::Value::array({json::Value(key), accumulator_json_tree(accumulator)}));
  }
  root["accumulators"] = std::move(list);
  return json::dump_pretty(root);
}

}  // namespace mp::test
