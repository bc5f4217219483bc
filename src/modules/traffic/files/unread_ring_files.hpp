#pragma once

// Ring files that start-up could not take in. A file found malformed is moved aside at once: its
// bytes are kept under a name that no start loads, and the device's next hours go to a new file.
// A file that could not be opened or read at all (too many open files, an I/O error) may hold
// whole history, and its cause may pass: it stays in place, is recorded in the store's
// `unread_ring_files`, and is read again before the first write to its device's ring file.
// Nothing writes over a ring file whose history was not taken in.

#include <cstdint>
#include <filesystem>

#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp {

class LongTermStore;

// Moves a ring file that could not be read aside to "<name>.unreadable-<now_ms>", warning with
// `error` what became of it. When the move fails the file is left as it is and recorded in the
// store's `kept_ring_files`: this run never writes it.
void set_ring_file_aside(LongTermStore& store, const MacAddress& mac,
                         const std::filesystem::path& path, const Error& error,
                         std::uint64_t now_ms);

// Leaves a ring file that could not be opened or read where it is, warning with `error`, until
// read_unread_ring_files reads it again.
void leave_ring_file_unread(LongTermStore& store, const MacAddress& mac,
                            const std::filesystem::path& path, const Error& error);

// Reads again the ring files of `mac` that start-up left unread, before anything writes the
// device's ring file. A file read now has its hours put into the device's ring where the ring
// holds none under their slot keys (the ring is then dirty, for the next flush), and their bytes
// wait in the store's `absent_baselines` for the traffic cycle to add them to the device's totals;
// "Read ring file {} again: its {} hourly records are back in the device's history" is logged. A
// file that still cannot be read is set aside (set_ring_file_aside). The caller holds the MAC's
// ring file lock (so that no write of that file runs meanwhile) and none of the store's other
// locks; `rings` and `absent_baselines` are taken briefly, each alone.
void read_unread_ring_files(LongTermStore& store, const MacAddress& mac);

}  // namespace mp
