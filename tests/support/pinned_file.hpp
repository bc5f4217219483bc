#pragma once

#include <filesystem>
#include <utility>

#include "utils/error.hpp"

namespace mp::test {

// A file bind-mounted onto itself: its bytes stay in place and readable, but a rename over it
// fails (EBUSY), as the last step of an atomic replacement fails on a disk gone read-only. The
// file keeps what it held before the failed write, which is what a restart then reads.
// Unpinned by the destructor, so a failed test leaves no mount behind.
class PinnedFile {
 public:
  static Result<PinnedFile> pin(const std::filesystem::path& file);

  PinnedFile(PinnedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PinnedFile& operator=(PinnedFile&&) = delete;
  ~PinnedFile() { unpin(); }

  // Renames over the file work again from here.
  void unpin();

 private:
  explicit PinnedFile(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;  // empty once unpinned
};

}  // namespace mp::test
