#pragma once

// The real file system with one chosen step made to fail (EIO) or to end the process on the
// spot (_exit, for a forked child), counting the steps that change files: create directories,
// open, write, fsync, rename, directory fsync.

#include <cstddef>
#include <string>
#include <vector>

#include "policy/policy_fs.hpp"

namespace mp::test {

enum class FsFault { kFail, kExit };

inline constexpr int kFaultExitStatus = 77;

class FaultyPolicyFs final : public policy::PolicyFs {
 public:
  // Step `fault_at` (1-based) fails or exits; 0 = never.
  explicit FaultyPolicyFs(std::size_t fault_at = 0, FsFault fault = FsFault::kFail)
      : fault_at_(fault_at), fault_(fault) {}

  std::size_t steps() const { return steps_; }
  bool fault_hit() const { return fault_at_ != 0 && steps_ >= fault_at_; }
  // "open policies-v1.json.tmp", "rename transaction-v1.json.tmp", ... in order.
  const std::vector<std::string>& log() const { return log_; }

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
  // Not a step: it only follows a failed one.
  void remove_temporary(const std::filesystem::path& path) override;

 private:
  // True when this step is the faulty one (and it fails); never returns when it exits.
  bool step(std::string what);

  policy::SystemPolicyFs real_;
  std::size_t fault_at_;
  FsFault fault_;
  std::size_t steps_ = 0;
  std::vector<std::string> log_;
};

}  // namespace mp::test
