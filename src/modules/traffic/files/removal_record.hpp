#pragma once

// removed_devices.txt, in the long-term directory beside accumulator.json: the device removals
// that the checkpoint on disk does not know of yet. A removal must outlast a crash right after
// its reply, and the checkpoint holds the removed device's hour in progress until the next one is
// written. Rewriting the checkpoint (every device's rate samples of the hour, hundreds of MB on a
// busy network) for each removal would make a removal cost a checkpoint; so a removal appends one
// line here, flushed to disk, and start-up leaves out of the checkpoint it loads the hours of the
// devices listed for that checkpoint. A checkpoint written later holds only hours that devices
// began after their removal: the lines name the checkpoint they were written over, and are never
// applied to another. The next checkpoint removes the file.
//
//   # mac checkpoint_saved_at_ms checkpoint_bytes
//   <12 lower-case hex digits of the MAC> <saved_at_ms of the checkpoint, or -> <its size>
//
// Readers pass over "#" lines and a last line without its line end (an append that a crash cut
// short: its removal never replied), which the next append cuts away; a line of another form is
// unreadable, and counted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/mac.hpp"
#include "utils/owned_fd.hpp"

namespace mp {

inline constexpr std::string_view kRemovalRecordFileName = "removed_devices.txt";

// Which checkpoint file a record line was written over: what its first bytes say it was saved at
// (none when they are not the start of the checkpoint's own layout) and its size. Two
// checkpoints of one store differ in one or the other: saved one after the other in the same
// millisecond, the later one lacks the removed device's hour (or holds a new one).
struct CheckpointIdentity {
  std::optional<std::uint64_t> saved_at_ms;
  std::uint64_t bytes = 0;

  bool operator==(const CheckpointIdentity&) const = default;
};

// The identity of the checkpoint `text` (the whole file).
CheckpointIdentity checkpoint_identity(std::string_view text);

// The identity of the checkpoint file at `path`, read from its first bytes and its size; none
// when there is nothing there a start would load (no file, or something else than a regular file,
// a symbolic link among them). Error: an open, status or read failure of another kind.
Result<std::optional<CheckpointIdentity>> identify_checkpoint_file(
    const std::filesystem::path& path);

struct DeviceRemovalLine {
  MacAddress mac{};
  CheckpointIdentity checkpoint;

  bool operator==(const DeviceRemovalLine&) const = default;
};

std::string format_removal_line(const DeviceRemovalLine& line);

struct RemovalRecord {
  std::vector<DeviceRemovalLine> lines;
  std::size_t unreadable_lines = 0;
};
RemovalRecord parse_removal_record(std::string_view text);

// One line appended to the record and flushed to disk (with the directory, when the append
// created the file), which take_back() can remove again while the removal it records is undone.
class RecordedRemoval {
 public:
  // Appends `line` to the record at `path`, creating it when missing (with the "#" line). A torn
  // last line (an append that a crash cut short) is cut away first, flushed to disk: completed,
  // it could read as a removal that never replied. Nothing is left of the new line on failure.
  // Refuses a symbolic link or anything else than a regular file at `path`.
  static Result<RecordedRemoval> append(const std::filesystem::path& path,
                                        const DeviceRemovalLine& line);

  // Puts the record back as it was before the append (without the torn line it cut away),
  // flushed to disk. Once only.
  Result<void> take_back();

 private:
  RecordedRemoval(std::filesystem::path path, OwnedFd file, std::uint64_t previous_size,
                  bool created)
      : path_(std::move(path)),
        file_(std::move(file)),
        previous_size_(previous_size),
        created_(created) {}

  std::filesystem::path path_;
  OwnedFd file_;
  std::uint64_t previous_size_ = 0;
  bool created_ = false;
};

// The devices whose removal the record in `dir` lists for the checkpoint `loaded`. A record that
// cannot be read, and lines that cannot be, are passed over with a warning (target
// storage::traffic): "Cannot read the device removal record {path}: {error}; ..." and "Passed
// over {n} unreadable line(s) of the device removal record {path}; ...". Nothing is guessed:
// a device whose line is lost may have its hour back, no other device loses one.
std::set<MacAddress> devices_removed_over(const std::filesystem::path& dir,
                                          const CheckpointIdentity& loaded);

// Run once a new checkpoint (or the removal of the last one) is on disk: every line of the record
// names an older checkpoint. Flushes the directory, so that the new checkpoint outlasts the
// record, then removes the record; a failed removal is logged (warn) and harmless, since lines
// are never applied to another checkpoint than their own.
void clear_removal_record(const std::filesystem::path& dir);

}  // namespace mp
