/*
 * Plants the entries a data-file path might hold in place of a regular file. It also runs a loader
 * with a time limit and unblocks the loader when it is stuck opening a FIFO. Every
 * private_file_link plant points at one shared file, kept in a function-local TempDir.
 */
#include "support/special_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace mp::test {

std::filesystem::path private_file() {
  // The static TempDir is made on first call and kept until the program exits, so every call
  // returns the same path.
  static const TempDir outside;
  return outside.path() / "private";
}

void plant_special_file(const std::filesystem::path& path, SpecialFile kind,
                        std::uint64_t oversized_bytes) {
  // This clears a file, link or directory left by an earlier plant; a symlink is removed itself,
  // not its target.
  std::filesystem::remove_all(path);
  switch (kind) {
    case SpecialFile::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkfifo");
      }
      return;
    case SpecialFile::dev_zero_link:
      std::filesystem::create_symlink("/dev/zero", path);
      return;
    case SpecialFile::private_file_link:
      // The content and the 0600 mode are reapplied on every plant, so they hold even if an
      // earlier test changed the file.
      write_file(private_file(), kPrivateFileText);
      if (::chmod(private_file().c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod");
      }
      std::filesystem::create_symlink(private_file(), path);
      return;
    case SpecialFile::directory:
      std::filesystem::create_directory(path);
      return;
    case SpecialFile::oversized: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
      // ftruncate extends the empty file without writing any data, which gives a sparse file of
      // zeros.
      const int rc = ::ftruncate(fd, static_cast<off_t>(oversized_bytes));
      ::close(fd);
      if (rc != 0) throw std::system_error(errno, std::generic_category(), "ftruncate");
      return;
    }
  }
}

bool returns_unaided(const std::function<void()>& load, const std::filesystem::path& fifo) {
  std::atomic<bool> done = false;
  std::thread loader([&] {
    load();
    done = true;
  });
  // The loader gets ten seconds; finishing within them counts as unaided.
  const bool unaided = eventually([&] { return done.load(); }, std::chrono::seconds(10));
  if (!unaided) {
    // Each open and close of the writing end hands a waiting reader the end of the file.
    (void)eventually([&] {
      // O_NONBLOCK makes this open fail rather than wait when no reader is there, so the helping
      // loop itself never blocks.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return done.load();
    });
  }
  // The join always runs, so the thread's references to `done` and `load` stay valid.
  loader.join();
  return unaided;
}

}  // namespace mp::test
