#include "modules/traffic/files/accumulator_file.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "modules/traffic/files/removal_record.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/atomic_file.hpp"
#include "utils/clock.hpp"
#include "utils/file_modes.hpp"
#include "utils/log.hpp"
#include "utils/strict_json.hpp"

namespace mp {
namespace {

// The checkpoint's pretty form (two-space indentation, one value per line, ": " after keys)
// written straight into text: the file holds one line per rate sample, 14,400 per device at
// the end of an hour, so no JSON tree is built for it.

void append_number(std::string& out, std::uint64_t value) {
  const fmt::format_int text(value);
  out.append(text.data(), text.size());
}

// ",\n<indent>\"key\": " (or without the comma for an object's first key).
void append_key(std::string& out, std::string_view indent, std::string_view key,
                bool first = false) {
  out.append(first ? "\n" : ",\n");
  out.append(indent);
  out.push_back('"');
  out.append(key);
  out.append("\": ");
}

// A list of numbers whose elements sit at `indent` + 2 and whose "]" closes at `indent`.
template <typename Numbers>
void append_number_list(std::string& out, const Numbers& values, std::string_view indent) {
  if (std::empty(values)) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto value : values) {
    out.append(first ? "\n" : ",\n");
    first = false;
    out.append(indent);
    out.append("  ");
    append_number(out, value);
  }
  out.push_back('\n');
  out.append(indent);
  out.push_back(']');
}

constexpr std::string_view kStatsIndent = "          ";      // keys of a rate's statistics
constexpr std::string_view kAccumulatorIndent = "        ";  // keys of an accumulator

void append_stats(std::string& out, const MetricStats& s) {
  out.push_back('{');
  append_key(out, kStatsIndent, "samples", true);
  append_number_list(out, s.samples, kStatsIndent);
  const std::pair<std::string_view, std::uint64_t> figures[] = {{"avg", s.avg}, {"max", s.max},
                                                                {"min", s.min}, {"p90", s.p90},
                                                                {"p95", s.p95}, {"p99", s.p99}};
  for (const auto& [key, value] : figures) {
    append_key(out, kStatsIndent, key);
    append_number(out, value);
  }
  out.push_back('\n');
  out.append(kAccumulatorIndent);
  out.push_back('}');
}

void append_accumulator(std::string& out, const DeviceStatsAccumulator& a) {
  const auto number = [&](std::string_view key, std::uint64_t value, bool first = false) {
    append_key(out, kAccumulatorIndent, key, first);
    append_number(out, value);
  };
  const auto stats = [&](std::string_view key, const MetricStats& s) {
    append_key(out, kAccumulatorIndent, key);
    append_stats(out, s);
  };
  const auto flag = [&](std::string_view key, bool value) {
    append_key(out, kAccumulatorIndent, key);
    out.append(value ? "true" : "false");
  };
  out.push_back('{');
  number("ts_start_ms", a.ts_start_ms, true);
  number("ts_end_ms", a.ts_end_ms);
  stats("wan_rx_rate", a.wan_rx_rate);
  stats("wan_tx_rate", a.wan_tx_rate);
  number("wan_rx_bytes_start", a.bytes_start.wan_rx);
  number("wan_tx_bytes_start", a.bytes_start.wan_tx);
  number("wan_rx_bytes", a.bytes.wan_rx);
  number("wan_tx_bytes", a.bytes.wan_tx);
  stats("lan_rx_rate", a.lan_rx_rate);
  stats("lan_tx_rate", a.lan_tx_rate);
  number("lan_rx_bytes_start", a.bytes_start.lan_rx);
  number("lan_tx_bytes_start", a.bytes_start.lan_tx);
  number("lan_rx_bytes", a.bytes.lan_rx);
  number("lan_tx_bytes", a.bytes.lan_tx);
  number("last_online_ts", a.last_online_ts);
  append_key(out, kAccumulatorIndent, "ipv4");
  if (a.ipv4) {
    append_number_list(out, *a.ipv4, kAccumulatorIndent);
  } else {
    out.append("null");
  }
  flag("is_first_sample", a.is_first_sample);
  flag("needs_recalibration", a.needs_recalibration);
  out.append("\n      }");
}

// Writes {"saved_at_ms": n, "accumulators": [[key, accumulator], ...]} piece by piece: `begin`,
// one `add` per pair, `end`. `out` may be emptied by the caller between calls.
class CheckpointText {
 public:
  void begin(std::string& out, std::uint64_t saved_at_ms) {
    out.append("{\n  \"saved_at_ms\": ");
    append_number(out, saved_at_ms);
    out.append(",\n  \"accumulators\": ");
  }
  void add(std::string& out, std::string_view key, const DeviceStatsAccumulator& acc) {
    out.append(pairs_ == 0 ? "[\n    [\n      " : ",\n    [\n      ");
    ++pairs_;
    // A key is any text: the JSON library writes its escapes (and replaces invalid UTF-8).
    out.append(
        json::Value(std::string(key)).dump(-1, ' ', false, json::Value::error_handler_t::replace));
    out.append(",\n      ");
    append_accumulator(out, acc);
    out.append("\n    ]");
  }
  void end(std::string& out) const { out.append(pairs_ == 0 ? "[]\n}" : "\n  ]\n}"); }
  std::size_t pairs() const { return pairs_; }

 private:
  std::size_t pairs_ = 0;
};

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
  std::string out;
  CheckpointText text;
  text.begin(out, snapshot.saved_at_ms);
  for (const auto& [key, acc] : snapshot.accumulators) text.add(out, key, acc);
  text.end(out);
  return out;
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
  // Each accumulator is copied under the map's lock and written without it, one at a time: the
  // cycle and the HTTP handlers never wait on the disk, and the save holds one device's copy
  // and one buffer, never a second copy of every hour. Writers queue on the file lock, so an
  // older checkpoint never lands after a newer one.
  std::lock_guard file_lock(store.accumulator_file_mutex());
  // Both the removal and the rewrite below go through the directory.
  if (auto linked = store.refuse_linked_dir(); !linked) return linked;
  std::vector<MacAddress> macs;
  {
    std::lock_guard lock(store.accumulators.mutex);
    macs.reserve(store.accumulators.value.size());
    for (const auto& [mac, acc] : store.accumulators.value) macs.push_back(mac);
  }
  const auto path = store.dir() / kAccumulatorFileName;
  // A closed hour that did not reach its ring file may have its last copy on disk in the
  // checkpoint there now: written again first, and while it still fails, that checkpoint stays.
  // (Each hour's first failure is logged where it is written.)
  const auto hours_landed = [&]() -> Result<void> {
    const auto written = write_queued_hours(store);
    if (!hour_writes_failed(store)) return {};
    Error held(
        fmt::format("not replacing {}: a closed hour did not reach its ring file", path.string()));
    if (!written) held = written.error().context(held.message());
    return std::unexpected(std::move(held));
  };
  if (auto landed = hours_landed(); !landed) return landed;
  // With no checkpoint left on disk, the removals recorded over the last one are moot.
  const auto remove_file = [&]() -> Result<void> {
    // The hours in progress may be gone because the cycle closed them (an absent device's last
    // one): the old checkpoint holds them until their closed hours reach their ring files.
    if (auto landed = hours_landed(); !landed) return landed;
    std::error_code ec;
    const bool present =
        std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    if (ec) return {};  // cannot tell: counts as absent
    if (present && !std::filesystem::remove(path, ec) && ec) {
      return std::unexpected(os_error(fmt::format("remove {}", path.string()), ec.value()));
    }
    clear_removal_record(store.dir());
    return {};
  };
  if (macs.empty()) return remove_file();
  if (const auto ec = make_directories(store.dir())) {
    return std::unexpected(os_error(fmt::format("create {}", store.dir().string()), ec.value()));
  }
  auto file = AtomicFileWriter::open(path);
  if (!file) return std::unexpected(file.error());
  constexpr std::size_t kChunk = 1 << 20;
  std::string out;
  out.reserve(kChunk + (1 << 18));
  CheckpointText text;
  text.begin(out, epoch_ms(store.clock()));
  std::optional<DeviceStatsAccumulator> copy;
  for (const MacAddress& mac : macs) {
    {
      std::lock_guard lock(store.accumulators.mutex);
      const auto it = store.accumulators.value.find(mac);
      if (it == store.accumulators.value.end()) continue;  // forgotten meanwhile
      if (copy) {
        // Reuses the lists' room: the copy costs no allocation once the first is made.
        *copy = it->second;
      } else {
        copy = it->second;
      }
    }
    text.add(out, mac_to_hex(mac), *copy);
    if (out.size() >= kChunk) {
      file->append(out);
      out.clear();
    }
  }
  if (text.pairs() == 0) return remove_file();  // every device was forgotten meanwhile
  text.end(out);
  file->append(out);
  // A device whose hour closed while we copied may be in the file with its new hour: its closed
  // hour must reach the ring file first, or a crash before that write would lose it.
  if (auto landed = hours_landed(); !landed) return landed;
  if (auto written = file->commit(); !written) return written;
  // Written after every removal recorded so far (they hold this lock), without their hours.
  clear_removal_record(store.dir());
  logging::get(logging::kStorageTraffic)
      ->debug("Saved {} accumulator(s) to {}", text.pairs(), path.string());
  return {};
}

}  // namespace mp
