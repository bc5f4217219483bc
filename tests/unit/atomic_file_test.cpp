/*
 * Tests remove_stale_temporary_files on names of the form <target>.tmp.<pid>.<n>. Leftovers from a
 * pid no process has, from this process's own pid, and from a pid running another program are
 * removed. A live forked copy of this program and names that do not fit the pattern are kept.
 * LiveChild supplies the two live pids, and the result must list exactly the removed paths.
 */
#include "utils/atomic_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

// A pid that no process has: above the kernel's largest.
std::string unused_pid() {
  // If the file cannot be read, the limit falls back to 4194304; one more than the limit is a pid
  // the kernel never assigns.
  std::ifstream file("/proc/sys/kernel/pid_max");
  long pid_max = 4194304;
  file >> pid_max;
  return std::to_string(pid_max + 1);
}

// A live child: a forked copy of this program, or `sleep` once it has replaced itself.
class LiveChild {
 public:
  explicit LiveChild(bool other_program) : pid_(::fork()) {
    if (pid_ == 0) {
      // If execl fails the child falls through to pause and stays a copy of this program.
      if (other_program) ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      // The forked copy never returns into the test code; it sleeps until the destructor kills it.
      for (;;) ::pause();
    }
  }
  ~LiveChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string pid() const { return std::to_string(pid_); }
  // True once the child runs `program`.
  bool runs(const fs::path& program) const {
    std::error_code ec;
    // A read error gives an empty path, which never equals program.
    return fs::read_symlink("/proc/" + pid() + "/exe", ec) == program;
  }

 private:
  pid_t pid_;
};

TEST(RemoveStaleTemporaryFiles, RemovesTheLeftoversOfProcessesThatAreGone) {
  test::TempDir dir;
  LiveChild copy(false);
  LiveChild other(true);
  // The exe link shows the resolved file, so the comparison needs the canonical path.
  const auto sleep_program = fs::canonical("/bin/sleep");
  // Right after fork the child still runs this program; only once the exec completes does its pid
  // count as another program's.
  ASSERT_TRUE(test::eventually([&] { return other.runs(sleep_program); }));
  const std::string own = std::to_string(::getpid());
  struct Row {
    const char* name;
    std::string file;
    bool removed;
  };
  const Row rows[] = {
      {"writer gone", "accumulator.json.tmp." + unused_pid() + ".3", true},
      {"this process's own pid: from before a restart", "q.json.tmp." + own + ".9", true},
      {"pid of another program", "rate_limit_policy.txt.tmp." + other.pid() + ".1", true},
      {"a running copy of this program may still rename it", "x.txt.tmp." + copy.pid() + ".4",
       false},
      {"fixed temporary name of a file format", "traffic_quotas.json.tmp", false},
      {"thread id missing", "x.tmp." + own, false},
      {"not numbers", "x.tmp.a.b", false},
      {"three numbers", "x.tmp." + own + ".1.2", false},
      {"no target before .tmp", ".tmp." + own + ".1", false},
      {"the target itself", "accumulator.json", false},
  };
  for (const auto& row : rows) {
    std::ofstream(dir.path() / row.file) << "bytes";
  }
  // Only regular files directly in the directory.
  fs::create_directory(dir.path() / ("d.tmp." + own + ".1"));
  // Directories, and files in subdirectories, must be left alone even when their names fit the
  // pattern.
  fs::create_directory(dir.path() / "sub");
  std::ofstream(dir.path() / "sub" / ("y.tmp." + own + ".1")) << "bytes";

  const auto removed = remove_stale_temporary_files(dir.path());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = dir.path() / row.file;
    EXPECT_EQ(!fs::exists(path), row.removed);
    EXPECT_EQ(std::count(removed.begin(), removed.end(), path), row.removed ? 1 : 0);
  }
  // Exactly the three rows marked removed, each listed once.
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_TRUE(fs::is_directory(dir.path() / ("d.tmp." + own + ".1")));
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / ("y.tmp." + own + ".1")));
  // A directory that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(remove_stale_temporary_files(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace mp
