#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <utility>

#include "support/temp_dir.hpp"
#include "utils/error.hpp"

namespace mp::test {

// A small ext4 file system in a file, mounted through a loop device for the life of the object,
// that a test can freeze: every change to a file there then waits in the kernel, as behind a
// flash chip busy with its flushes, until the test thaws it. Reads still answer.
class FreezableDisk {
 public:
  static Result<std::unique_ptr<FreezableDisk>> create();
  // Thaws and unmounts; whatever still waits on the disk goes on first.
  ~FreezableDisk();
  FreezableDisk(const FreezableDisk&) = delete;
  FreezableDisk& operator=(const FreezableDisk&) = delete;

  // The mounted file system's root.
  const std::filesystem::path& path() const { return mount_point_; }

  // Writes wait from here until the frozen scope ends. A process waiting on a frozen disk
  // cannot end, not even killed: keep the scope shorter than the processes that write here.
  class Frozen {
   public:
    explicit Frozen(const FreezableDisk* disk) : disk_(disk) {}
    Frozen(Frozen&& other) noexcept : disk_(std::exchange(other.disk_, nullptr)) {}
    Frozen& operator=(Frozen&&) = delete;
    ~Frozen() { thaw(); }
    void thaw();

   private:
    const FreezableDisk* disk_;
  };
  Result<Frozen> freeze() const;

 private:
  FreezableDisk() = default;
  Result<void> thaw() const;

  TempDir dir_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

// The threads of process `pid` waiting to write to a frozen file system: asleep in the kernel
// beyond the reach of signals, on the lock the freeze holds.
std::size_t threads_waiting_on_a_frozen_disk(pid_t pid);

}  // namespace mp::test
