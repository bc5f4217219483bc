/*
 * pin bind-mounts the file onto its own path; unpin detaches it lazily once and clears the path,
 * so a later unpin or the destructor does nothing.
 */
#include "support/pinned_file.hpp"

#include <sys/mount.h>

#include <cerrno>

namespace mp::test {

Result<PinnedFile> PinnedFile::pin(const std::filesystem::path& file) {
  if (::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(os_error("bind " + file.string(), errno));
  }
  return PinnedFile(file);
}

void PinnedFile::unpin() {
  if (path_.empty()) return;
  ::umount2(path_.c_str(), MNT_DETACH);
  path_.clear();
}

}  // namespace mp::test
