#include "engine_guard/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "engine_guard/lease_record.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting_thread.hpp"
#include "utils/owned_fd.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

// A lease directory of this test alone, removed afterwards.
struct LeaseDir {
  fs::path path =
      fs::temp_directory_path() / ("mp-lease-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  LeaseDir() { fs::remove_all(path); }
  ~LeaseDir() { fs::remove_all(path); }
};

// Writes a file into the lease directory, which the test has not necessarily made yet.
void write_with_dirs(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test::write_file(path, text);
}

// A pid that certainly names no process: a child that has exited and been reaped.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// A live copy of this program: a child of the test that waits until it is destroyed. Its
// executable is the test's own, as a second daemon's would be the daemon's.
class LiveCopy {
 public:
  LiveCopy() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte;
      ::close(fds[1]);
      (void)::read(fds[0], &byte, 1);  // returns once the test closes its end
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
  }
  ~LiveCopy() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LiveCopy(const LiveCopy&) = delete;
  LiveCopy& operator=(const LiveCopy&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

std::string record_text(std::uint32_t pid, const std::string& token = "old-token",
                        const std::string& product = "other-product") {
  return serialize_lease_record({product, "eth9", pid, token});
}

TEST(InterfaceLease, WritesTheRecordAndRemovesItOnRelease) {
  LeaseDir dir;
  auto lease = acquire_interface_lease_in(dir.path, "br-lan");
  ASSERT_TRUE(lease.has_value()) << lease.error().message();
  const auto path = dir.path / "br-lan.lease";
  EXPECT_EQ(lease->path(), path);
  EXPECT_TRUE(std::regex_match(lease->token(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_EQ(test::read_file(path),
            serialize_lease_record({"marrowtide-pellmoray", "br-lan",
                                    static_cast<std::uint32_t>(::getpid()), lease->token()}));
  // Only the lease file is left in the directory: the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  release_interface_lease(std::move(*lease));
  EXPECT_FALSE(fs::exists(path));
}

TEST(InterfaceLease, TakesOverStaleFilesAndRefusesLiveHolders) {
  struct Row {
    const char* name;
    std::string existing;
    std::string error;  // empty: the lease is taken
  };
  const LiveCopy copy;
  ASSERT_GT(copy.pid(), 0u);
  const test::WaitingThread thread;
  // The test's parent (a shell or ctest) lives, but runs another program.
  const auto parent = static_cast<std::uint32_t>(::getppid());
  const Row rows[] = {
      {"record of a dead pid", record_text(dead_pid()), ""},
      {"empty file", "", ""},
      {"garbled file", "{\"product\":", ""},
      {"record with our own pid", record_text(static_cast<std::uint32_t>(::getpid())), ""},
      {"live pid that now runs another program", record_text(parent), ""},
      {"pid that now names a thread of ours", record_text(static_cast<std::uint32_t>(thread.tid())),
       ""},
      {"live copy of this program, whatever product it names", record_text(copy.pid()),
       "interface 'eth9' is already owned by other-product process " + std::to_string(copy.pid())},
      // Init's executable may be out of reach; its command name still is not ours.
      {"pid 1, the init process", record_text(1), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LeaseDir dir;
    const auto path = dir.path / "eth9.lease";
    write_with_dirs(path, row.existing);
    auto lease = acquire_interface_lease_in(dir.path, "eth9");
    if (row.error.empty()) {
      ASSERT_TRUE(lease.has_value()) << lease.error().message();
      const auto record = deserialize_lease_record(test::read_file(path));
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->pid, static_cast<std::uint32_t>(::getpid()));
      EXPECT_EQ(record->token, lease->token());
    } else {
      ASSERT_FALSE(lease.has_value());
      EXPECT_EQ(lease.error().message(), row.error);
      EXPECT_EQ(test::read_file(path), row.existing);
    }
  }
}

TEST(InterfaceLease, RefusesBadInterfaceNamesBeforeTouchingTheDisk) {
  const std::string names[] = {"", std::string(33, 'a'), "br/lan", "br lan", "eth0:1"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    LeaseDir dir;
    auto lease = acquire_interface_lease_in(dir.path, name);
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error().message(), "invalid interface name '" + name + "'");
    EXPECT_FALSE(fs::exists(dir.path));
  }
  LeaseDir dir;
  EXPECT_TRUE(acquire_interface_lease_in(dir.path, std::string(32, 'a') + "").has_value());
}

TEST(InterfaceLease, SecondHolderInTheSameDirectoryIsRefusedUntilRelease) {
  LeaseDir dir;
  auto first = acquire_interface_lease_in(dir.path, "lan0");
  ASSERT_TRUE(first.has_value());
  // Our own pid counts as stale, so a live holder is simulated by rewriting the pid.
  const LiveCopy holder;
  write_with_dirs(first->path(), record_text(holder.pid(), first->token(), "marrowtide-pellmoray"));
  auto second = acquire_interface_lease_in(dir.path, "lan0");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "interface 'lan0' is already owned by marrowtide-pellmoray process " +
                std::to_string(holder.pid()));
}

TEST(InterfaceLease, ReleaseLeavesAFileWithAnotherToken) {
  LeaseDir dir;
  auto lease = acquire_interface_lease_in(dir.path, "lan1");
  ASSERT_TRUE(lease.has_value());
  const auto path = lease->path();
  const auto replaced = record_text(dead_pid(), "someone-else");
  write_with_dirs(path, replaced);
  release_interface_lease(std::move(*lease));
  EXPECT_EQ(test::read_file(path), replaced);
}

TEST(InterfaceLease, DestructorReleasesAndMovedFromLeaseDoesNot) {
  LeaseDir dir;
  fs::path path;
  {
    auto lease = acquire_interface_lease_in(dir.path, "lan2");
    ASSERT_TRUE(lease.has_value());
    path = lease->path();
    InterfaceLease moved = std::move(*lease);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

// Another start holds the lock under which leases are judged only for moments, but however long
// it holds it, a stop ends the wait: no lease, an error, and nothing left in the directory. Once
// the lock is free, a start that is not stopping takes the lease.
TEST(InterfaceLease, AStopEndsTheWaitForTheLockOfAnotherStart) {
  LeaseDir dir;
  fs::create_directories(dir.path);
  OwnedFd held(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  std::atomic<bool> stopping{false};
  auto waiting = std::async(std::launch::async, [&] {
    return acquire_interface_lease_in(dir.path, "lan4", [&] { return stopping.load(); });
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  stopping = true;
  const bool ended = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.reset();  // so that a wait the stop did not end still ends
  EXPECT_TRUE(ended);
  const auto refused = waiting.get();
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(test::list_directory(dir.path), std::vector<std::string>{});
  EXPECT_TRUE(acquire_interface_lease_in(dir.path, "lan4").has_value());
}

TEST(InterfaceLease, UncreatableDirectoryGivesTheSystemError) {
  LeaseDir dir;
  write_with_dirs(dir.path / "file", "x");
  auto lease = acquire_interface_lease_in(dir.path / "file" / "sub", "lan3");
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace mp

namespace mp {
namespace {

// Many daemons finding the same stale lease at once: exactly one takes it over. Each contender
// is a process of its own (a lease of our own pid counts as stale) and holds on to what it got
// until all have tried.
TEST(InterfaceLease, ExactlyOneOfManyTakesOverAStaleLease) {
  constexpr int kContenders = 12;
  const auto dir = fs::temp_directory_path() / ("mp-lease-race-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "eth9.lease")
      << serialize_lease_record({"other-product", "eth9", dead_pid(), "old-token"});

  int start[2], results[2], release[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kContenders; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte;
      ::close(start[1]);
      ::close(release[1]);
      (void)::read(start[0], &byte, 1);  // returns once the parent closes its end: all go
      auto lease = acquire_interface_lease_in(dir, "eth9");
      const char outcome = lease.has_value() ? 'W' : 'L';
      (void)::write(results[1], &outcome, 1);
      (void)::read(release[0], &byte, 1);
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  ::close(results[1]);
  ::close(release[0]);
  std::string outcomes;
  char byte;
  while (outcomes.size() < kContenders && ::read(results[0], &byte, 1) == 1) outcomes += byte;
  ::close(release[1]);
  for (const pid_t child : children) ::waitpid(child, nullptr, 0);
  ::close(results[0]);
  fs::remove_all(dir);

  EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(kContenders));
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'W'), 1) << outcomes;
}

}  // namespace
}  // namespace mp
