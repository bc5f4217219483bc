#pragma once

// Every file operation of the policy file and the journal goes through this seam, one call per
// step (stat, read, create directories, open, write, fsync, close, rename, directory fsync), so
// that a test can fail any single step, or end the process at it, and then reopen the engine
// as start-up does. Errors are errno values; callers add the message of their step.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/files.hpp"

namespace mp::policy {

class PolicyFs {
 public:
  virtual ~PolicyFs() = default;

  // The size of the file (following symbolic links).
  virtual std::expected<std::uint64_t, int> file_size(const std::filesystem::path& path) = 0;
  // The whole file, a regular one of at most `limit` bytes (utils/files.hpp).
  virtual FileResult<std::string> read_file(const std::filesystem::path& path,
                                            std::uint64_t limit) = 0;
  // The directory and its missing ancestors (make_directories).
  virtual std::expected<void, int> create_directories(const std::filesystem::path& dir) = 0;
  // Create afresh for writing, mode kCreatedFileMode, never through a link planted at
  // the name (create_temporary_file); returns a handle.
  virtual std::expected<int, int> open_for_write(const std::filesystem::path& path) = 0;
  virtual std::expected<void, int> write_all(int handle, std::string_view bytes) = 0;
  virtual std::expected<void, int> sync(int handle) = 0;
  virtual void close(int handle) = 0;
  virtual std::expected<void, int> rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to) = 0;
  // Open the directory and flush its entries to disk.
  virtual std::expected<void, int> sync_directory(const std::filesystem::path& dir) = 0;
  // Removes a temporary file a failed write leaves behind (the link itself for a link); a
  // failure is not reported: the next write removes it first.
  virtual void remove_temporary(const std::filesystem::path& path) = 0;
};

// The real file system.
class SystemPolicyFs final : public PolicyFs {
 public:
  std::expected<std::uint64_t, int> file_size(const std::filesystem::path& path) override;
  FileResult<std::string> read_file(const std::filesystem::path& path,
                                    std::uint64_t limit) override;
  std::expected<void, int> create_directories(const std::filesystem::path& dir) override;
  std::expected<int, int> open_for_write(const std::filesystem::path& path) override;
  std::expected<void, int> write_all(int handle, std::string_view bytes) override;
  std::expected<void, int> sync(int handle) override;
  void close(int handle) override;
  std::expected<void, int> rename(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override;
  std::expected<void, int> sync_directory(const std::filesystem::path& dir) override;
  void remove_temporary(const std::filesystem::path& path) override;
};

// Closes a handle of `fs` when it goes out of scope.
class FsHandle {
 public:
  FsHandle(PolicyFs& fs, int handle) : fs_(fs), handle_(handle) {}
  FsHandle(const FsHandle&) = delete;
  FsHandle& operator=(const FsHandle&) = delete;
  ~FsHandle() { fs_.close(handle_); }
  int get() const { return handle_; }

 private:
  PolicyFs& fs_;
  int handle_;
};

}  // namespace mp::policy
