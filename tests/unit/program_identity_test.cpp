#include "utils/program_identity.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"
#include "support/waiting_thread.hpp"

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

// A minimal executable of this machine's kind whose one notes segment, aligned to `align`,
// holds `notes`.
std::string executable_with_notes(std::uint64_t align, const std::string& notes) {
  ElfW(Ehdr) header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = own_bytes(EI_NIDENT)[EI_CLASS];
  header.e_ident[EI_DATA] = own_bytes(EI_NIDENT)[EI_DATA];
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(ElfW(Phdr));
  header.e_phnum = 1;
  ElfW(Phdr) segment{};
  segment.p_type = PT_NOTE;
  segment.p_offset = sizeof header + sizeof segment;
  segment.p_filesz = notes.size();
  segment.p_memsz = notes.size();
  segment.p_align = align;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(&segment), sizeof segment);
  return bytes + notes;
}

// One note laid out as in a segment of `align`-byte aligned notes: the description, and the
// next note, start at the next multiple of `align` counted from the note's own start.
std::string note(std::uint64_t align, std::string_view owner, std::uint32_t type,
                 std::string_view description) {
  const auto pad = [align](std::string& bytes) {
    bytes.resize((bytes.size() + align - 1) / align * align, '\0');
  };
  const std::uint32_t sizes[3] = {static_cast<std::uint32_t>(owner.size() + 1),
                                  static_cast<std::uint32_t>(description.size()), type};
  std::string bytes(reinterpret_cast<const char*>(sizes), sizeof sizes);
  bytes.append(owner);
  bytes.push_back('\0');
  pad(bytes);
  bytes.append(description);
  pad(bytes);
  return bytes;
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
  // A note whose description is not a multiple of 8 bytes, in an 8-byte aligned segment, ends
  // on a 4-byte boundary but the next one starts on the next 8-byte boundary.
  test::write_file(
      dir.path() / "8-byte aligned notes",
      executable_with_notes(8, note(8, "GNU", 5, "abcd") + note(8, "marrowtide-pellmoray", 1, "")));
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
      {"the note after another in an 8-byte aligned segment", dir.path() / "8-byte aligned notes",
       true},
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
    // Closed by the exec: until then the child still runs this program, whatever it will run.
    int exec_done[2];
    if (::pipe2(exec_done, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      ::close(exec_done[0]);
      if (exec_path != nullptr) {
        ::dup2(fds[0], 0);
        ::execl(exec_path, exec_path, nullptr);  // reads its standard input until the end
        ::_exit(127);
      }
      ::close(exec_done[1]);  // runs on as this program
      char byte;
      (void)::read(fds[0], &byte, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
    ::close(exec_done[1]);
    char byte;
    while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_done[0]);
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
  const test::WaitingThread thread;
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
      // A process id recorded before a reboot may now be the id of a thread of ours.
      {"a thread of this program, which is no process", thread.tid(), false},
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
