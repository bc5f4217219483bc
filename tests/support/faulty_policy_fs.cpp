/*
 * Each call that changes files goes through step(), which counts it and logs a short description.
 * At the chosen count, step() either makes the call return an error without touching the disk or
 * ends the process. Every other call is handed to the real SystemPolicyFs. Reads, close and
 * remove_temporary pass through uncounted, so step numbers follow only the writing sequence of a
 * save.
 */
#include "support/faulty_policy_fs.hpp"

#include <unistd.h>

#include <cerrno>

namespace mp::test {

bool FaultyPolicyFs::step(std::string what) {
  // Counting comes before the comparison, so fault_at 1 hits the first step and fault_at 0 never
  // matches. The faulty step is logged too.
  ++steps_;
  log_.push_back(std::move(what));
  if (steps_ != fault_at_) return false;
  // _exit skips destructors and stdio flushing, so the files stay as the interrupted save left
  // them.
  if (fault_ == FsFault::kExit) ::_exit(kFaultExitStatus);
  return true;
}

std::expected<std::uint64_t, int> FaultyPolicyFs::file_size(const std::filesystem::path& path) {
  return real_.file_size(path);
}

FileResult<std::string> FaultyPolicyFs::read_file(const std::filesystem::path& path,
                                                  std::uint64_t limit) {
  return real_.read_file(path, limit);
}

std::expected<void, int> FaultyPolicyFs::create_directories(const std::filesystem::path& dir) {
  if (step("mkdir " + dir.filename().string())) return std::unexpected(EIO);
  return real_.create_directories(dir);
}

std::expected<int, int> FaultyPolicyFs::open_for_write(const std::filesystem::path& path) {
  if (step("open " + path.filename().string())) return std::unexpected(EIO);
  return real_.open_for_write(path);
}

std::expected<void, int> FaultyPolicyFs::write_all(int handle, std::string_view bytes) {
  // A failed write reports ENOSPC, a full disk, where the other counted steps report EIO.
  if (step("write")) return std::unexpected(ENOSPC);
  return real_.write_all(handle, bytes);
}

std::expected<void, int> FaultyPolicyFs::sync(int handle) {
  if (step("fsync")) return std::unexpected(EIO);
  return real_.sync(handle);
}

void FaultyPolicyFs::close(int handle) {
  real_.close(handle);
}

std::expected<void, int> FaultyPolicyFs::rename(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  if (step("rename " + from.filename().string() + " " + to.filename().string())) {
    return std::unexpected(EIO);
  }
  return real_.rename(from, to);
}

std::expected<void, int> FaultyPolicyFs::sync_directory(const std::filesystem::path& dir) {
  if (step("dirsync")) return std::unexpected(EIO);
  return real_.sync_directory(dir);
}

void FaultyPolicyFs::remove_temporary(const std::filesystem::path& path) {
  real_.remove_temporary(path);
}

}  // namespace mp::test
