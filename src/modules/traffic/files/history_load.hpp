#pragma once

// Bringing the previous run's hourly history back into the long-term store at start-up (with
// --traffic-enable-storage). Neither step fails start-up: their faults are logged and the
// restoration goes on with what it has.

#include <filesystem>
#include <optional>
#include <vector>

#include "modules/traffic/stores/long_term_ring.hpp"
#include "utils/error.hpp"
#include "utils/ip_address.hpp"
#include "utils/mac.hpp"

namespace mp {

class LongTermStore;

// One ring file that was loaded: its device and the IPv4 address of its newest record.
struct RingRestoreEntry {
  MacAddress mac{};
  std::optional<Ipv4Address> last_ipv4;

  bool operator==(const RingRestoreEntry&) const = default;
};

// The MAC a ring file is named after: "<12 hex digits, either case>.ring", nothing else.
std::optional<MacAddress> ring_file_mac(const std::filesystem::path& file_name);

// Every <12 hex digits>.ring file of the store's directory into the ring map, one entry per
// device; a missing directory holds none. Files of another name, and names that are no regular
// file even through a link, are passed over. A version-5 body cut short keeps its whole
// entries, with a warning naming the file and what was dropped. When a device has more than
// one file (names differing in case), a version-5 file holds its ring over a version-4 one,
// then the file under its own lower-case name; a version-4 file beside a version-5 one is an
// older copy, moved aside to "<name>.superseded-<ms>" (logged) and never converted. A file read
// and found malformed (no whole header, a wrong magic, another version) is moved aside to
// "<name>.unreadable-<ms>", which no start loads, with one warning: the device's next hours go
// to a new file. When that move fails it is warned about and recorded in the store's
// `kept_ring_files`, never to be written over. A file that could not be opened or read at all (a
// cause that may pass: too many open files, an I/O error; also a symbolic link, which is never
// opened) stays where it is, with a warning, until it is read again before its device's ring
// file is first written (see unread_ring_files.hpp). Version-4 files are rewritten as version 5
// after the scan (see migrate_ring_files_v4). A listing failure returns the error: the rings
// read before it stay, and no file is moved or converted (the unreadable ones are kept).
Result<std::vector<RingRestoreEntry>> load_long_term_rings(LongTermStore& store);

// accumulator.json into the store's accumulator map (every one marked for recalibration). A file
// more than an hour old by the store's clock holds hours that are over and cannot be resumed:
// each is closed into its device's ring instead (finalized statistics, its own start, its end
// where its clock hour ends: close_ended_hour; the ring marked dirty) and written to its ring file,
// and the file is deleted once every one of them is there (kept otherwise, for a later checkpoint
// to replace once they are), so that a start after any downtime never lowers a total. An hour
// whose slot in its ring holds a record of that clock hour or a later one (hour_may_close) is not
// closed over it: it goes on as the device's hour in progress, and the file is kept until the
// next checkpoint. A file saved later than the
// clock's time (a clock behind) counts as new. Either way an accumulator whose very hour (the same
// start) its device's ring holds was closed into the ring before the previous run stopped and is
// dropped, so its bytes count once; so is the hour of a device that the removal record lists for
// this checkpoint (devices_removed_over). Logs what it did; never fails.
void load_accumulators(LongTermStore& store);

}  // namespace mp
