/*
 * Loads one device's ring file for start-up. It opens the path as a regular file, picks the reader
 * by the header's version (5, or 4 marked legacy for conversion), and takes the device's last IPv4
 * address from its newest hour. Each failure carries the path and whether the bytes themselves are
 * at fault, as opposed to a failed open or read.
 */
#include "modules/traffic/files/ring_file_load.hpp"

#include <fmt/format.h>

#include "modules/traffic/files/ring_file.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"
#include "utils/owned_fd.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

// The address sits in the word's low 32 bits, highest byte first: 0xC0A80001 gives 192.168.0.1.
Ipv4Address ipv4_from_record_word(std::uint64_t word) {
  return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

class NewestAddress {
 public:
  void see(const HourlyRecord& record) {
    // Only a strictly later start takes over, so of equal starts the first seen counts. A newer
    // record whose ipv4 is 0 still moves the start forward but keeps the older record's address.
    if (record.ts_start_ms <= newest_start_) return;
    newest_start_ = record.ts_start_ms;
    if (record.ipv4 != 0) address_ = ipv4_from_record_word(record.ipv4);
  }
  std::optional<Ipv4Address> address() const { return address_; }

 private:
  std::uint64_t newest_start_ = 0;
  std::optional<Ipv4Address> address_;
};

std::unexpected<RingLoadFailure> unreadable_ring(const fs::path& path, const Error& cause,
                                                 bool malformed) {
  return std::unexpected(RingLoadFailure{
      cause.context(fmt::format("Cannot read ring file {}", path.string())), malformed});
}

std::unexpected<RingLoadFailure> unreadable_ring(const fs::path& path, const RingReadError& cause) {
  return unreadable_ring(path, cause.error, cause.kind == RingReadError::Kind::malformed);
}

}  // namespace

std::expected<LoadedRing, RingLoadFailure> load_ring_file(const fs::path& path,
                                                          const MacAddress& mac) {
  auto opened = open_regular_file(path);
  // A failed open, including a missing file or one that is not a regular file, is reported as not
  // malformed.
  if (!opened) return unreadable_ring(path, Error("open", {opened.error().text()}), false);
  OwnedFd file = std::move(*opened);
  auto header = probe_ring_header(file.get());
  if (!header) return unreadable_ring(path, header.error());
  LoadedRing loaded{
      .mac = mac, .path = path, .ring = {}, .legacy = false, .last_ipv4 = std::nullopt};
  NewestAddress newest;
  if (header->version == kRingFileVersion) {
    loaded.ring.capacity = effective_ring_capacity(header->capacity);
    auto contents = read_ring_file(file.get());
    if (!contents) return unreadable_ring(path, contents.error());
    if (contents->cut_short()) {
      logging::get(logging::kStorageTraffic)
          ->warn(
              "Ring file {} is cut short: kept the {} whole hourly records before the cut, "
              "dropped {} of the {} it announces ({} bytes of a partial record)",
              path.string(), contents->entries.size(), contents->count - contents->entries.size(),
              contents->count, contents->partial_bytes);
    }
    for (const RingFileEntry& entry : contents->entries) {
      // Entries whose start is 0 hold no hour and are dropped. Assignment makes the last of
      // repeated slot keys win.
      if (entry.record.ts_start_ms == 0) continue;
      loaded.ring.slots[entry.slot_key] = entry.record;
      newest.see(entry.record);
    }
  } else if (header->version == kLegacyRingFileVersion) {
    auto legacy = read_ring_file_v4(file.get(), header->capacity);
    if (!legacy) return unreadable_ring(path, legacy.error());
    loaded.ring = std::move(*legacy);
    loaded.legacy = true;
    // Version-4 records are seen in slot-key order, not file order.
    for (const auto& [key, record] : loaded.ring.slots) newest.see(record);
  } else {
    // An unknown version means the bytes are not a ring file this code reads, so it is reported as
    // malformed.
    return unreadable_ring(
        path, Error(fmt::format("unknown ring file version {}", header->version)), true);
  }
  loaded.last_ipv4 = newest.address();
  return loaded;
}

}  // namespace mp
