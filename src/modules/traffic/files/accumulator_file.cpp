#include "modules/traffic/files/accumulator_file.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "modules/traffic/files/removal_record.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/atomic_file.hpp"
#include "utils/clock.hpp"
#include "utils/file_modes.hpp"
#include "utils/files.hpp"
#include "utils/line_reader.hpp"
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

namespace {

// The hours of `wanted` as the checkpoint at `path` holds them, read line by line: the file holds
// one rate sample per line, up to hundreds of megabytes on a large network, and only a few of its
// pairs are needed. A file not laid out as the daemon (and the JSON library's two-space form)
// writes it is decoded whole instead. No file holds none.
Result<std::map<MacAddress, DeviceStatsAccumulator>> read_checkpoint_hours(
    const std::filesystem::path& path, const std::set<MacAddress>& wanted) {
  std::map<MacAddress, DeviceStatsAccumulator> found;
  const auto read_error = [&path](std::string cause) {
    return std::unexpected(Error(fmt::format("read {}", path.string()), {std::move(cause)}));
  };
  auto opened = open_regular_file(path);
  if (!opened) {
    if (opened.error().kind == FileFault::Kind::system && opened.error().errnum == ENOENT) {
      return found;
    }
    return read_error(opened.error().text());
  }
  struct stat status {};
  if (::fstat(opened->get(), &status) != 0) return read_error(os_error_text(errno));
  if (static_cast<std::uint64_t>(status.st_size) > kAccumulatorFileLimit) {
    return read_error(
        FileFault{.kind = FileFault::Kind::too_large, .limit = kAccumulatorFileLimit}.text());
  }
  constexpr std::string_view kKeyIndent = "      \"";
  constexpr std::string_view kOpen = "      {";
  constexpr std::string_view kClose = "      }";
  // Far longer than any line of the daemon's layout: a longer one is of another layout.
  constexpr std::size_t kLineLimit = 4096;
  std::size_t pairs = 0;
  bool laid_out = true;
  std::optional<MacAddress> capturing;  // the pair whose object the lines hold
  bool in_object = false;
  std::string object;
  const auto take_line = [&](std::string_view line) {
    if (in_object) {
      object.append(line);
      object.push_back('\n');
      if (line != kClose) return;
      in_object = false;
      std::optional<DeviceStatsAccumulator> accumulator;
      if (const auto value = json::parse_strict_json(object)) {
        if (auto decoded = decode_accumulator(*value)) accumulator = std::move(*decoded);
      }
      if (accumulator) {
        found.emplace(*capturing, std::move(*accumulator));
      } else {
        laid_out = false;
      }
      capturing.reset();
      object.clear();
      return;
    }
    if (capturing) {
      if (line == kOpen) {
        in_object = true;
        object = "{\n";
      } else {
        laid_out = false;
        capturing.reset();
      }
      return;
    }
    // "      \"<12 hex digits>\","
    if (line.size() == kKeyIndent.size() + 14 && line.starts_with(kKeyIndent) &&
        line.ends_with("\",")) {
      ++pairs;
      const auto mac = parse_hex_mac(line.substr(kKeyIndent.size(), 12));
      if (mac && wanted.contains(*mac)) capturing = *mac;
    }
  };
  LineReader lines(opened->get(), kLineLimit);
  while (laid_out) {
    const auto line = lines.next();
    if (!line) return read_error(os_error_text(line.error()));
    if (!*line) break;
    if ((*line)->too_long) {
      laid_out = false;
      break;
    }
    take_line((*line)->text);
  }
  if (laid_out && !in_object && (pairs > 0 || found.size() == wanted.size())) return found;
  // Another layout: whole, as a start reads it. A file a start cannot decode holds nothing.
  auto bytes = read_file_bytes(path, kAccumulatorFileLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto snapshot = decode_accumulator_snapshot(*bytes);
  found.clear();
  if (!snapshot) return found;
  for (auto& [key, accumulator] : snapshot->accumulators) {
    const auto mac = parse_hex_mac(key);
    if (mac && wanted.contains(*mac)) found.insert_or_assign(*mac, std::move(accumulator));
  }
  return found;
}

// The devices whose closed hours did not reach their ring files, with the end of the newest.
std::map<MacAddress, std::uint64_t> devices_with_failed_hours(LongTermStore& store) {
  std::map<MacAddress, std::uint64_t> devices;
  std::lock_guard lock(store.failed_hour_writes.mutex);
  for (const ClosedHour& hour : store.failed_hour_writes.value) {
    auto& newest = devices[hour.mac];
    newest = std::max(newest, hour.record.ts_end_ms);
  }
  return devices;
}

// Whether the device's newest failed hour (ending at `newest_end_ms`) still needs what the
// checkpoint on disk holds of it: nothing was read for it yet, or only for earlier failures that
// the checkpoint held nothing of.
bool to_read(const std::map<MacAddress, CarriedHour>& carried, const MacAddress& mac,
             std::uint64_t newest_end_ms) {
  const auto it = carried.find(mac);
  return it == carried.end() || (!it->second.hour && newest_end_ms > it->second.read_for_end_ms);
}

// Brings the carried hours up to the failed writes, before a checkpoint replaces the one at
// `path`: a device whose hours all landed (or that was removed) carries nothing more, and one
// whose hour newly failed carries what that checkpoint holds of it, which may be the closed
// hour's last copy on disk. Returns the hours to write in place of those devices' hours in
// progress.
Result<std::map<MacAddress, DeviceStatsAccumulator>> carry_failed_hours(
    LongTermStore& store, const std::filesystem::path& path) {
  const auto failing = devices_with_failed_hours(store);
  std::set<MacAddress> wanted;
  {
    std::lock_guard lock(store.carried_hours.mutex);
    auto& carried = store.carried_hours.value;
    std::erase_if(carried, [&](const auto& entry) { return !failing.contains(entry.first); });
    for (const auto& [mac, newest_end] : failing) {
      if (to_read(carried, mac, newest_end)) wanted.insert(mac);
    }
  }
  if (!wanted.empty()) {
    auto read = read_checkpoint_hours(path, wanted);
    if (!read) return std::unexpected(read.error());
    std::lock_guard lock(store.carried_hours.mutex);
    for (const MacAddress& mac : wanted) {
      CarriedHour& carried = store.carried_hours.value[mac];
      carried.read_for_end_ms = failing.at(mac);
      if (const auto hour = read->find(mac); hour != read->end()) {
        carried.hour = std::move(hour->second);
      }
    }
  }
  std::map<MacAddress, DeviceStatsAccumulator> hours;
  std::lock_guard lock(store.carried_hours.mutex);
  for (const auto& [mac, carried] : store.carried_hours.value) {
    if (carried.hour) hours.emplace(mac, *carried.hour);
  }
  return hours;
}

// Whether an hour failed to reach its ring file with nothing read for it yet: its last copy on
// disk may be the checkpoint there now, which must stay for the next checkpoint to carry it.
bool failure_not_carried(LongTermStore& store) {
  const auto failing = devices_with_failed_hours(store);
  std::lock_guard lock(store.carried_hours.mutex);
  return std::any_of(failing.begin(), failing.end(), [&](const auto& device) {
    return to_read(store.carried_hours.value, device.first, device.second);
  });
}

}  // namespace

Result<void> save_accumulators(LongTermStore& store) {
  // Each accumulator is copied under the map's lock and written without it, one at a time: the
  // cycle and the HTTP handlers never wait on the disk, and the save holds one device's copy
  // and one buffer, never a second copy of every hour. Writers queue on the file lock, so an
  // older checkpoint never lands after a newer one.
  std::lock_guard file_lock(store.accumulator_file_mutex());
  // Both the removal and the rewrite below go through the directory.
  if (auto linked = store.refuse_linked_dir(); !linked) return linked;
  const auto path = store.dir() / kAccumulatorFileName;
  const auto held_back = [&path](std::optional<Error> cause) -> Result<void> {
    Error held(
        fmt::format("not replacing {}: a closed hour did not reach its ring file", path.string()));
    if (cause) held = cause->context(held.message());
    return std::unexpected(std::move(held));
  };
  // The closed hours still to write first: those whose writes failed before, and the queued ones
  // (each first failure is logged there). A device whose hour still fails has, in this checkpoint
  // and the next ones, the hour the checkpoint on disk holds of it in place of its hour in
  // progress, until its hours land: that copy may be the only one on disk. The other devices'
  // hours in progress are saved as ever.
  (void)write_queued_hours(store);
  auto carried = carry_failed_hours(store, path);
  if (!carried) return held_back(carried.error());
  std::vector<MacAddress> macs;
  {
    std::lock_guard lock(store.accumulators.mutex);
    macs.reserve(store.accumulators.value.size() + carried->size());
    for (const auto& [mac, acc] : store.accumulators.value) {
      if (!carried->contains(mac)) macs.push_back(mac);
    }
  }
  for (const auto& [mac, hour] : *carried) macs.push_back(mac);
  std::sort(macs.begin(), macs.end(), mac_less);
  // A device whose hour closed while the list was made may be in the file with its new hour, or
  // out of it: its closed hour must reach the ring file first, or a crash before that write would
  // lose it; an hour that fails now keeps the checkpoint there for the next one to carry.
  const auto late_hours_landed = [&]() -> Result<void> {
    (void)write_queued_hours(store);
    if (failure_not_carried(store)) return held_back(std::nullopt);
    return {};
  };
  // With no checkpoint left on disk, the removals recorded over the last one are moot.
  const auto remove_file = [&]() -> Result<void> {
    if (auto landed = late_hours_landed(); !landed) return landed;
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
    if (const auto hour = carried->find(mac); hour != carried->end()) {
      text.add(out, mac_to_hex(mac), hour->second);
    } else {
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
    }
    if (out.size() >= kChunk) {
      file->append(out);
      out.clear();
    }
  }
  if (text.pairs() == 0) return remove_file();  // every device was forgotten meanwhile
  text.end(out);
  file->append(out);
  if (auto landed = late_hours_landed(); !landed) return landed;
  if (auto written = file->commit(); !written) return written;
  // Written after every removal recorded so far (they hold this lock), without their hours.
  clear_removal_record(store.dir());
  logging::get(logging::kStorageTraffic)
      ->debug("Saved {} accumulator(s) to {}", text.pairs(), path.string());
  return {};
}

}  // namespace mp
