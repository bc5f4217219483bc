#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace mp {

// Replaces `target` with `bytes` so that a crash or a full disk leaves either the old file or
// the new one, never a truncated one: write a temporary file beside it (kCreatedFileMode), flush
// it to disk, rename it over the target, flush the directory.
// On failure the temporary file is removed and the target is untouched.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Who flushes the directory after the rename.
enum class DirectorySync {
  now,
  // The caller, with one sync_directory for a batch of replacements in one directory: until then
  // a crash may leave any of them old (each one whole, old or new).
  by_caller,
};
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     DirectorySync sync);

// The same for a file made of `pieces`, written one after another: a new file that is mostly
// an old one's bytes is written from where those bytes already lie, without a whole copy.
Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     std::span<const std::string_view> pieces, DirectorySync sync);

// The same with a temporary file name that a file format fixes (e.g. "<name>.tmp").
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     const std::filesystem::path& temporary);

// Removes what replace_file_atomically leaves behind when a process dies between writing its
// temporary file and renaming it: regular files named "<target>.tmp.<pid>.<tid>" in `directory`
// (not below it) whose pid is this process's own or belongs to no running copy of this
// program. Call it at start-up, before this process writes there. Returns the paths removed;
// a directory that cannot be read removes nothing.
// A file format may fix a temporary name without an owner, "<stem>.tmp.<number>": regular
// files so named for one of `ownerless_stems` go too, as leftovers of an earlier run.
std::vector<std::filesystem::path> remove_stale_temporary_files(
    const std::filesystem::path& directory, std::span<const std::string_view> ownerless_stems = {});
// A replacement of `target` written piece by piece, for files too large to build in memory
// first, with the guarantees of replace_file_atomically: nothing shows at `target` until
// commit() has flushed the bytes to disk, renamed them over it and flushed the directory; a
// writer dropped before its commit removes its temporary file and leaves the target as it was.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> open(const std::filesystem::path& target);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  // Writes the bytes to the temporary file. The first failure is kept: later appends do nothing
  // and commit() returns it.
  void append(std::string_view bytes);

  // Flush, rename, flush the directory. Once only.
  Result<void> commit();

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path temporary, int fd)
      : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}
  void abandon();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::optional<Error> error_;
};

// Writes every byte of `bytes` to `fd` (the file at `path`), going on after short writes and
// interruptions. Error: "write {path}" caused by the system's error.
Result<void> write_whole(int fd, std::string_view bytes, const std::filesystem::path& path);

// Flushes the file open at `fd` (the file at `path`) to disk. Error: "sync {path}" caused by the
// system's error.
Result<void> sync_file(int fd, const std::filesystem::path& path);

// Flushes a directory's entries to disk (after a rename into it).
Result<void> sync_directory(const std::filesystem::path& directory);

}  // namespace mp
