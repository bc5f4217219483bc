#include "utils/program_identity.hpp"

#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

// The first `size` bytes of this test program: a file cut short somewhere.
std::string own_bytes(std::size_t size) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Where this program's program headers end: its notes come after them.
std::size_t own_program_headers_end() {
  ElfW(Ehdr) header;
  const auto bytes = own_bytes(sizeof header);
  std::memcpy(&header, bytes.data(), sizeof header);
  return header.e_phoff + std::size_t{header.e_phnum} * header.e_phentsize;
}

// A file that carries the note wherever it lies and whatever it is called; anything else, or a
// file cut short before its notes, does not, and none of it is read past its bounds.
TEST(ProgramIdentity, TellsThisProgramsFilesFromOthers) {
  const test::TempDir dir;
  const auto copy = dir.path() / "other-name";
  fs::copy_file("/proc/self/exe", copy);  // a whole copy, as an operator would make
  test::write_file(dir.path() / "empty", "");
  test::write_file(dir.path() / "header only", own_bytes(sizeof(ElfW(Ehdr))));
  test::write_file(dir.path() / "headers without the notes", own_bytes(own_program_headers_end()));
  test::write_file(dir.path() / "not an executable", std::string(4096, 'x'));
  struct Row {
    const char* name;
    fs::path path;
    bool ours;
  };
  const Row rows[] = {
      {"this program", "/proc/self/exe", true},
      {"a copy at another path under another name", copy, true},
      {"another program", fs::canonical("/bin/sh"), false},
      {"an empty file", dir.path() / "empty", false},
      {"the ELF header alone", dir.path() / "header only", false},
      {"cut before the notes", dir.path() / "headers without the notes", false},
      {"not an executable", dir.path() / "not an executable", false},
      {"a directory", dir.path(), false},
      {"no such file", dir.path() / "missing", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(carries_program_identity(row.path), row.ours);
  }
}

// A child that lives until the test lets it go: either this program forked, or another
// program it starts.
class Child {
 public:
  // exec_path empty: this program itself (a fork that waits).
  explicit Child(const char* exec_path = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      if (exec_path != nullptr) {
        ::dup2(fds[0], 0);
        ::execl(exec_path, exec_path, nullptr);  // reads its standard input until the end
        ::_exit(127);
      }
      char byte;
      (void)::read(fds[0], &byte, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
  }
  ~Child() {
    let_go();
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void let_go() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }
  // Waits until the child has exited, without reaping it: it stays a zombie.
  void wait_until_zombie() {
    let_go();
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(ProgramIdentity, JudgesLiveProcessesByTheirExecutable) {
  Child copy;
  Child other("/bin/cat");
  Child zombie;
  zombie.wait_until_zombie();
  Child gone;
  const pid_t gone_pid = gone.pid();
  gone.let_go();
  gone.reap();
  struct Row {
    const char* name;
    pid_t pid;
    bool ours;
  };
  const Row rows[] = {
      {"a live process of this program", copy.pid(), true},
      {"a live process of another program (a reused pid)", other.pid(), false},
      {"a process that has ended but is not reaped", zombie.pid(), false},
      {"a process that is gone", gone_pid, false},
      {"init", 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_GT(row.pid, 0);
    EXPECT_EQ(may_run_this_program(row.pid), row.ours);
  }
}

}  // namespace
}  // namespace mp
