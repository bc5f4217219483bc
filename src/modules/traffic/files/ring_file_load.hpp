#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "modules/traffic/stores/long_term_ring.hpp"
#include "utils/error.hpp"
#include "utils/ip_address.hpp"
#include "utils/mac.hpp"

namespace mp {

// One ring file read whole into a ring, as start-up reads it.
struct LoadedRing {
  MacAddress mac{};
  std::filesystem::path path;
  LongTermRing ring;
  bool legacy = false;  // version 4: to be rewritten as version 5
  std::optional<Ipv4Address> last_ipv4;
};

// Why a ring file gave no ring. Malformed: it was read and its bytes are no ring file this
// daemon reads (no whole header, a wrong magic, another version). Otherwise it could not be
// opened or read at all (too many open files, an I/O error, a symbolic link, which is never
// opened): a cause that may pass, so the file may still hold whole history.
struct RingLoadFailure {
  Error error;  // "Cannot read ring file {path}", caused by what went wrong
  bool malformed = false;
};

// Reads the ring file at `path`, named after `mac`: a version-5 body cut short keeps its whole
// entries (with a warning naming the file and what was dropped); a version-4 file comes as a
// legacy ring, dirty. Records never used are left out. last_ipv4 is the address of the newest
// record, in reading order: a record newer than every earlier one brings its address when it
// has one, else the one remembered before it stays.
std::expected<LoadedRing, RingLoadFailure> load_ring_file(const std::filesystem::path& path,
                                                          const MacAddress& mac);

}  // namespace mp
