#include "support/freezable_disk.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/netns.hpp"
#include "support/thread_states.hpp"
#include "utils/owned_fd.hpp"

namespace mp::test {
namespace {

// Room for a daemon's files; the image is sparse, so it costs only what is written.
constexpr std::uintmax_t kImageBytes = 64 * 1024 * 1024;

// 0, or the errno of the request.
int freeze_ioctl(const std::filesystem::path& mount_point, unsigned long request) {
  OwnedFd dir(::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  return ::ioctl(dir.get(), request, 0) == 0 ? 0 : errno;
}

}  // namespace

Result<std::unique_ptr<FreezableDisk>> FreezableDisk::create() {
  std::unique_ptr<FreezableDisk> disk(new FreezableDisk());
  const auto image = disk->dir_.path() / "disk.img";
  disk->mount_point_ = disk->dir_.path() / "mnt";
  std::filesystem::create_directory(disk->mount_point_);
  { std::ofstream made(image, std::ios::binary); }
  std::filesystem::resize_file(image, kImageBytes);
  if (auto made = run_checked({"mkfs.ext4", "-q", "-F", image.string()}); !made) {
    return std::unexpected(made.error());
  }
  // noatime: a read never turns into a write that would wait while frozen.
  if (auto mounted =
          run_checked({"mount", "-o", "loop,noatime", image.string(), disk->mount_point_.string()});
      !mounted) {
    return std::unexpected(mounted.error());
  }
  disk->mounted_ = true;
  return disk;
}

FreezableDisk::~FreezableDisk() {
  if (!mounted_) return;
  (void)thaw();
  // The loop device goes with the last use of the mount.
  ::umount2(mount_point_.c_str(), MNT_DETACH);
}

Result<FreezableDisk::Frozen> FreezableDisk::freeze() const {
  if (const int error = freeze_ioctl(mount_point_, FIFREEZE); error != 0) {
    return std::unexpected(os_error("freeze " + mount_point_.string(), error));
  }
  return Frozen(this);
}

Result<void> FreezableDisk::thaw() const {
  // EINVAL: not frozen (any more), which is what a thaw wants.
  if (const int error = freeze_ioctl(mount_point_, FITHAW); error != 0 && error != EINVAL) {
    return std::unexpected(os_error("thaw " + mount_point_.string(), error));
  }
  return {};
}

std::size_t threads_waiting_on_a_frozen_disk(pid_t pid) {
  const auto threads = thread_states(pid);
  // A write to a frozen file system waits for the freeze's lock; a thread in that sleep for
  // another cause (a page read from a busy disk under load) is not writing here.
  return static_cast<std::size_t>(
      std::count_if(threads.begin(), threads.end(), [](const ThreadState& thread) {
        return thread.state == 'D' && thread.wchan == "percpu_rwsem_wait";
      }));
}

void FreezableDisk::Frozen::thaw() {
  if (disk_ == nullptr) return;
  (void)std::exchange(disk_, nullptr)->thaw();
}

}  // namespace mp::test
