/*
 * Exhausts descriptors by lowering the soft limit to just above the highest open descriptor and
 * opening /dev/null until that fails; release() closes them all and puts the saved limit back.
 */
#include "support/descriptor_exhaustion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace mp::test {
namespace {

int highest_open_descriptor() {
  int highest = 2;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // "." and ".." read as 0 and never beat the start of 2; without /proc the result stays 2.
    while (const dirent* entry = ::readdir(dir))
      highest = std::max(highest, std::atoi(entry->d_name));
    ::closedir(dir);
  }
  return highest;
}

}  // namespace

DescriptorExhaustion::DescriptorExhaustion() {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit lowered = saved_;
  lowered.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 16);
  limited_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held_.push_back(fd);
  }
}

void DescriptorExhaustion::spare_one() {
  ::close(held_.back());
  held_.pop_back();
}

void DescriptorExhaustion::release() {
  for (const int fd : held_) ::close(fd);
  held_.clear();
  // A second release() closes nothing and leaves the limit alone.
  if (limited_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  limited_ = false;
}

}  // namespace mp::test
