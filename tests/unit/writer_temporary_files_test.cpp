// The temporary file of every writer: never followed through a planted link, removed when the
// write fails, and removed at start-up when a crash left it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "device/hostname_bindings.hpp"
#include "modules/dns/dns_file.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/traffic_init.hpp"
#include "policy/journal.hpp"
#include "policy/policy_file.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_policy_maps.hpp"
#include "support/policy_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mp::test::writer_temporary_files_test {

namespace fs = std::filesystem;

// A fixed save time, so the quota writer's temporary name, which ends in the save time in
// milliseconds, is known before the write.
constexpr std::int64_t kSaveMs = 1'765'000'000'123;

struct WriterRow {
  const char* name;
  // The writer's temporary file for the data directory, as this thread would name it.
  std::function<fs::path(const fs::path& data_dir)> temporary;
  std::function<bool(const fs::path& data_dir)> write;  // true: written
};

// Each row pairs a writer with the temporary path it uses, so a test can plant a link there before
// the write or look for a leftover file after it.
std::vector<WriterRow> writers() {
  return {
      {"policy file", [](const fs::path& dir) { return dir / "policies-v1.json.tmp"; },
       [](const fs::path& dir) {
         policy::SystemPolicyFs fs;
         return persist_policy_file(fs, policy::policy_file_paths(dir), policy::PolicySnapshot{})
             .has_value();
       }},
      {"transaction journal", [](const fs::path& dir) { return dir / "transaction-v1.json.tmp"; },
       [](const fs::path& dir) {
         policy::SystemPolicyFs fs;
         return write_transaction_journal(fs, policy::journal_paths(dir),
                                          policy::TransactionRecord{})
             .has_value();
       }},
      {"DNS records", [](const fs::path& dir) { return dns_temporary_path(dir.string()); },
       [](const fs::path& dir) {
         DnsQueryRecord record;
         record.domain = "example.com.";
         return write_dns_records(dir.string(), {record}, 10, 0).has_value();
       }},
      {"traffic quotas",
       [](const fs::path& dir) { return dir / fmt::format("traffic_quotas.tmp.{}", kSaveMs); },
       [](const fs::path& dir) {
         QuotaStore store(dir, 0);
         return save_quota_state(*store.lock(), ManualClock(kSaveMs)).has_value();
       }},
      {"hostname bindings",
       [](const fs::path& dir) {
         // The name carries the process and thread ids, so it only matches when computed in the
         // process and thread that write; the fork test computes it in the child, after its write.
         return dir / fmt::format("{}.tmp.{}.{}", kHostnameBindingsFile, ::getpid(), ::gettid());
       },
       [](const fs::path& dir) {
         HostnameBindings bindings;
         return set_hostname_binding(bindings, dir, MacAddress{2, 0, 0, 0, 0, 1}, "tv").has_value();
       }},
  };
}

TEST(WriterTemporaryFiles, ALinkPlantedAtTheTemporaryNameIsNeverFollowed) {
  for (const auto& writer : writers()) {
    SCOPED_TRACE(writer.name);
    TempDir data;
    TempDir outside;
    const auto victim = outside.path() / "victim";
    write_file(victim, "not yours\n");
    ::chmod(victim.c_str(), 0600);
    // The DNS writer's temporary file lives under this subdirectory, so it must exist first.
    fs::create_directories(data.path() / "dns");
    const auto temporary = writer.temporary(data.path());
    fs::create_symlink(victim, temporary);

    // The write must succeed and the victim keep its bytes, and nothing, not even a dangling link,
    // may remain; symlink_status looks at the link itself instead of its target.
    EXPECT_TRUE(writer.write(data.path()));
    EXPECT_EQ(read_file(victim), "not yours\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  }
}

TEST(WriterTemporaryFiles, AFailedWriteRemovesItsTemporaryFile) {
  for (const auto& writer : writers()) {
    SCOPED_TRACE(writer.name);
    TempDir data;
    fs::create_directories(data.path() / "dns");
    // In a child whose files cannot grow past 8 bytes, as on a full disk.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit cap{8, 8};
      // Exit code 3 marks a failed setrlimit, apart from the three outcomes below.
      if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(3);
      const bool written = writer.write(data.path());
      ::_exit(written ? 1 : fs::exists(fs::symlink_status(writer.temporary(data.path()))) ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit 1 means the write succeeded despite the 8-byte cap, 2 that it failed but left its
    // temporary file, and 0 that it failed and cleaned up.
    EXPECT_NE(WEXITSTATUS(status), 1) << "the write did not fail";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the temporary file was left behind";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(WriterTemporaryFiles, StartUpRemovesWhatACrashLeft) {
  TempDir data;
  const auto dir = data.path();
  fs::create_directories(dir / "dns");
  struct Row {
    const char* name;
    fs::path file;
    bool removed;
  };
  // Quota names with a numeric suffix go, while a non-numeric suffix, another stem and the real
  // quota file stay.
  const Row rows[] = {
      {"a quota save's", dir / "traffic_quotas.tmp.1765000000123", true},
      {"another quota save's", dir / "traffic_quotas.tmp.5", true},
      {"a DNS save's", dir / "dns" / "queries.jsonl.tmp", true},
      {"a policy save's", dir / "policies-v1.json.tmp", true},
      {"a journal write's", dir / "transaction-v1.json.tmp", true},
      {"the quota file", dir / "traffic_quotas.json", false},
      {"not a time", dir / "traffic_quotas.tmp.x", false},
      {"another stem", dir / "traffic_quota.tmp.5", false},
  };
  // Every file gets the same contents, so only its name decides whether it is removed.
  for (const auto& row : rows) write_file(row.file, "{}");

  // The start-up steps that own these files, in the daemon's order.
  remove_stale_temporary_files_of(dir);
  ASSERT_TRUE(init_dns_storage(dir.string()));
  MemoryMapsState maps;
  // Only the combined result of all three steps is checked, not which step removed which file.
  ASSERT_TRUE(open_test_engine(dir, maps).has_value());

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(!fs::exists(row.file), row.removed);
  }
}

}  // namespace mp::test::writer_temporary_files_test
