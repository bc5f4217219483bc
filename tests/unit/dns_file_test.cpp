/*
 * Tests of the DNS query file. They cover the JSON line that dns_record_line writes;
 * write_dns_records keeping only the newest records up to the cap through a temporary file;
 * load_dns_records skipping bad lines and handling missing or unreadable files; and capture times
 * rebased onto a different boot epoch. They also cover the storage directory helpers, and
 * initialize_dns and save_dns_records on a context built from a Config, including moving an
 * unreadable file aside and the log line each failing step leaves. Each test works in its own
 * TempDir.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modules/dns/capture_time.hpp"
#include "modules/dns/dns_context.hpp"
#include "modules/dns/dns_file.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

namespace mp::test::dns_file_test {

namespace fs = std::filesystem;

// Monotonic zero at 2026-01-01T00:00:00Z.
constexpr std::int64_t kEpochOfBoot = 1'767'225'600'000'000'000;

// Only the timestamp (monotonic nanoseconds) and the domain vary, so a record's domain identifies
// it in the file and in the logs.
DnsQueryRecord record(std::int64_t timestamp, std::string domain = "example.com.") {
  DnsQueryRecord r;
  r.timestamp = timestamp;
  r.domain = std::move(domain);
  r.query_type = "A";
  r.source_ip = "192.168.1.20";
  r.destination_ip = "192.168.1.1";
  r.source_port = 50000;
  r.destination_port = 53;
  r.transaction_id = 7;
  return r;
}

// The lines are copied out because split_lines returns views into the text, which is local to this
// function.
std::vector<std::string> file_lines(const fs::path& path) {
  const std::string text = read_file(path);
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) lines.emplace_back(line);
  return lines;
}

TEST(DnsRecordFile, WritesTheLineFormat) {
  // The formatted timestamp is local time, so the zone is pinned to UTC for the expected string to
  // hold.
  ScopedTimeZone utc("UTC0");
  DnsQueryRecord r = record(1'500'000'000);
  r.is_query = false;
  r.response_code = "Success";
  r.response_ips = {"192.0.2.1"};
  r.response_records = {"A:192.0.2.1"};
  r.response_time_ms = 3;
  r.device_mac = "02:00:00:00:00:20";
  r.device_name = "laptop";
  // The written timestamp is the epoch plus the record's own 1'500'000'000 ns, giving
  // 1767225601500000000, and the formatted form shows the .500 milliseconds.
  EXPECT_EQ(dns_record_line(r, kEpochOfBoot),
            R"({"timestamp":1767225601500000000,"timestamp_formatted":"2026-01-01 00:00:01.500",)"
            R"("domain":"example.com.","query_type":"A","response_code":"Success",)"
            R"("source_ip":"192.168.1.20","destination_ip":"192.168.1.1","source_port":50000,)"
            R"("destination_port":53,"transaction_id":7,"is_query":false,)"
            R"("response_ips":["192.0.2.1"],"response_records":["A:192.0.2.1"],)"
            R"("response_time_ms":3,"device_mac":"02:00:00:00:00:20","device_name":"laptop"})");
  r.response_time_ms.reset();
  // An empty response time is written as an explicit null, not left out.
  EXPECT_NE(dns_record_line(r, kEpochOfBoot).find(R"("response_time_ms":null)"), std::string::npos);
}

TEST(DnsRecordFile, KeepsCaptureTimesAcrossRestartsAndReboots) {
  TempDir dir;
  const std::string data_dir = dir.path().string();
  std::deque<DnsQueryRecord> records = {record(1'000'000'000), record(2'000'000'000)};
  ASSERT_TRUE(write_dns_records(data_dir, records, 10, kEpochOfBoot));

  // Read back in a later boot: the records predate it and keep their own times.
  const std::int64_t later_boot = kEpochOfBoot + 3'600'000'000'000;
  auto loaded = load_dns_records(data_dir, 10, later_boot);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].stored_wall_ns, kEpochOfBoot + 1'000'000'000);
  // The timestamp is rebased onto the new boot: 1'000'000'000 - 3'600'000'000'000 is negative,
  // because the record predates that boot's monotonic zero.
  EXPECT_EQ((*loaded)[0].timestamp, 1'000'000'000 - 3'600'000'000'000);
  EXPECT_LT((*loaded)[0].timestamp, (*loaded)[1].timestamp);
  // record_wall_ns adds the later boot back, recovering the original wall time of the epoch plus 2
  // s.
  EXPECT_EQ(record_wall_ns((*loaded)[1], later_boot),
            static_cast<std::uint64_t>(kEpochOfBoot) + 2'000'000'000);

  // Saved again with yet another clock, the file says the same.
  const auto before = read_file(dns_records_path(data_dir));
  // This epoch is 12345 ns off the one the records were rebased with, so the identical bytes show
  // the written times do not depend on the epoch passed here.
  ASSERT_TRUE(write_dns_records(data_dir, *loaded, 10, later_boot + 12345));
  EXPECT_EQ(read_file(dns_records_path(data_dir)), before);
}

TEST(DnsRecordFile, WritesTheNewestWithinTheCap) {
  TempDir dir;
  const std::string data_dir = dir.path().string();
  std::deque<DnsQueryRecord> records;
  // Twelve records d0..d11 at timestamps 0..11.
  for (int i = 0; i < 12; ++i) records.push_back(record(i, "d" + std::to_string(i) + "."));
  for (std::uint64_t cap : {10u, 0u}) {
    SCOPED_TRACE(cap);
    ASSERT_TRUE(write_dns_records(data_dir, records, cap, kEpochOfBoot));
    const auto lines = file_lines(dns_records_path(data_dir));
    // A cap of 10 keeps d2..d11; a cap of 0 leaves a file with no lines.
    ASSERT_EQ(lines.size(), cap);
    if (cap > 0) {
      EXPECT_NE(lines.front().find(R"("domain":"d2.")"), std::string::npos);
      EXPECT_NE(lines.back().find(R"("domain":"d11.")"), std::string::npos) << lines.back();
    }
  }
  // After either write, no temporary file is left behind.
  EXPECT_FALSE(fs::exists(dns_records_path(data_dir).string() + ".tmp"));
}

TEST(DnsRecordFile, LoadSkipsBadLinesAndKeepsTheNewest) {
  TempDir dir;
  const std::string data_dir = dir.path().string();
  std::string text;
  for (int i = 0; i < 15; ++i) {
    text += dns_record_line(record(i * 1000, "d" + std::to_string(i) + "."), kEpochOfBoot) + "\n";
    if (i == 3) text += "   \n";  // blank: silent
    if (i == 4)
      text += R"({"timestamp":1,"domain":"x"})"
              "\n";  // missing fields
    if (i == 5) text += "not json\n";
    if (i == 6) text += "\xFF\xFE\n";  // not UTF-8
  }
  // An extra key, a null response time, the array form and CRLF are accepted.
  auto extra = dns_record_line(record(20'000, "extra."), kEpochOfBoot);
  // Inserting at 1 puts the unknown key right after the opening brace.
  extra.insert(1, R"("future":1,)");
  text += extra + "\r\n";
  fs::create_directories(dns_storage_dir(data_dir));
  write_file(dns_records_path(data_dir), text);

  LogCapture log;
  auto loaded = load_dns_records(data_dir, 10, kEpochOfBoot);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // 16 records parse, and with a cap of 10 the oldest six, d0 to d5, are dropped, so the front is
  // d6.
  ASSERT_EQ(loaded->size(), 10u);
  EXPECT_EQ(loaded->front().domain, "d6.");
  EXPECT_EQ(loaded->back().domain, "extra.");
  const auto lines = log.lines();
  const auto has = [&](std::string_view text) {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("Failed to parse DNS record at line 7: missing field `timestamp_formatted`"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("Failed to parse DNS record at line 9: "));
  // Bytes that are not UTF-8 are reported as a failed read of the line, a different message from a
  // parse failure.
  EXPECT_TRUE(has("Failed to read line 11 from DNS queries file: "));
  EXPECT_TRUE(has("Loaded 10 DNS records (skipped 6 old records)"));
}

TEST(DnsRecordFile, MissingAndUnreadableFiles) {
  TempDir dir;
  const std::string data_dir = dir.path().string();
  auto none = load_dns_records(data_dir, 10, kEpochOfBoot);
  // A missing file is not an error; it loads as an empty list.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A directory where the file should be cannot be read.
  fs::create_directories(dns_records_path(data_dir));
  auto unreadable = load_dns_records(data_dir, 10, kEpochOfBoot);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "Failed to open DNS queries file: " + dns_records_path(data_dir).string());
}

TEST(DnsRecordFile, StorageDirectory) {
  TempDir dir;
  // Both missing levels a and b are created along with the storage directory.
  const auto data_dir = (dir.path() / "a" / "b").string();
  ASSERT_TRUE(init_dns_storage(data_dir));
  EXPECT_TRUE(fs::is_directory(dns_storage_dir(data_dir)));

  // A plain file in its place is accepted; the write then fails on the temporary file.
  TempDir other;
  write_file(other.path() / "dns", "x");
  ASSERT_TRUE(ensure_dns_storage_dir(other.path().string()));
  // Epoch 0 and an empty list are enough, because the failure comes before any record is written.
  auto written = write_dns_records(other.path().string(), {}, 10, 0);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("Failed to create temp DNS queries file: "));

  // A data directory below a plain file cannot be made.
  auto refused = ensure_dns_storage_dir((other.path() / "dns" / "deeper").string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to create DNS storage directory: "));
}

// Cap 5, with storage switched by the argument; the context gets no optional parts beyond the
// config.
struct ContextFixture {
  TempDir dir;
  DnsContext context;
  explicit ContextFixture(bool storage) {
    Config config;
    config.common.data_dir = dir.path().string();
    config.dns.enable_dns = true;
    config.dns.dns_enable_storage = storage;
    config.dns.dns_max_records = 5;
    context = make_dns_context(config, std::nullopt, nullptr, nullptr, nullptr, nullptr);
  }
};

TEST(DnsInitialize, LoadsStoredRecordsOnlyWithStorage) {
  for (bool storage : {false, true}) {
    SCOPED_TRACE(storage);
    ContextFixture f(storage);
    // Two records are written with epoch 0 before initialization; the fixture's cap of 5 keeps
    // both when storage is on.
    ASSERT_TRUE(write_dns_records(f.dir.path().string(), {record(1), record(2)}, 10, 0));
    ASSERT_TRUE(initialize_dns(f.context));
    EXPECT_EQ(f.context.dns_queries->records.size(), storage ? 2u : 0u);
  }
}

TEST(DnsInitialize, AnUnreadableFileIsMovedAsideBeforeAnySave) {
  ContextFixture f(true);
  const auto path = dns_records_path(f.dir.path().string());
  fs::create_directories(path / "inner");  // stands for a file that exists but cannot be read
  LogCapture log;
  ASSERT_TRUE(initialize_dns(f.context));
  EXPECT_TRUE(f.context.dns_queries->records.empty());
  // The unreadable path no longer exists under its own name.
  EXPECT_FALSE(fs::exists(path));
  bool kept = false;
  // The moved entry keeps the "inner" directory, so its contents were renamed aside, not deleted.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    kept |= entry.path().filename().string().starts_with("queries.jsonl.unreadable-") &&
            fs::exists(entry.path() / "inner");
  }
  EXPECT_TRUE(kept);
  // With the path freed, the next save writes a regular file there.
  ASSERT_TRUE(save_dns_records(f.context));
  EXPECT_TRUE(fs::is_regular_file(path));
}

// A save or a load that fails is logged with the file, the step that failed and the system's
// reason, whatever the step.
TEST(DnsStorageLog, AFailureNamesTheFileTheStepAndTheReason) {
  struct Row {
    const char* name;
    void (*block)(const fs::path& file, const fs::path& temporary);
    bool load;            // a start's load, else a save
    std::uint64_t fsize;  // a file size limit for the save (in a child), 0 for none
    const char* logged;   // {file} and {temporary} stand for the paths
  };
  const Row rows[] = {
      {"temporary file cannot be made",
       [](const fs::path&, const fs::path& temporary) {
         // A directory at the temporary path makes creating the temporary file fail with "File
         // exists".
         fs::create_directories(temporary / "occupied");
       },
       false, 0,
       "Failed to save DNS records to storage: Failed to create temp DNS queries file: "
       "{temporary}: File exists (os error 17)"},
      {"file cannot be written", [](const fs::path&, const fs::path&) {}, false, 16,
       "Failed to save DNS records to storage: Failed to write DNS record to file {temporary}: "
       "File too large (os error 27)"},
      {"file cannot be replaced",
       [](const fs::path& file, const fs::path&) { fs::create_directories(file / "occupied"); },
       false, 0,
       "Failed to save DNS records to storage: Failed to rename temp file to {file}: Is a "
       "directory (os error 21)"},
      {"file cannot be read at start",
       [](const fs::path& file, const fs::path&) { fs::create_directories(file / "occupied"); },
       true, 0,
       "Failed to load DNS records from storage: Failed to open DNS queries file: {file}: Is a "
       "directory (os error 21), starting with empty records"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ContextFixture f(true);
    const auto file = dns_records_path(f.dir.path().string());
    const auto temporary = dns_temporary_path(f.dir.path().string());
    // The parent directory must exist before the block functions create directories inside it.
    fs::create_directories(file.parent_path());
    row.block(file, temporary);
    // Two records give every save something to write.
    f.context.dns_queries->records = DnsStoredRecords(DnsRecordList({record(1), record(2)}));
    // The row's pattern is filled at run time with the two real paths.
    const auto expected = fmt::format(fmt::runtime(row.logged), fmt::arg("file", file.string()),
                                      fmt::arg("temporary", temporary.string()));
    const auto logged = [&expected](const LogCapture& log) {
      const auto lines = log.lines();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(expected) != std::string::npos;
      });
    };
    if (row.load) {
      LogCapture log;
      ASSERT_TRUE(initialize_dns(f.context));
      EXPECT_TRUE(logged(log)) << expected;
      continue;
    }
    // Rows without a size limit save in this process, since nothing here needs undoing.
    if (row.fsize == 0) {
      LogCapture log;
      EXPECT_FALSE(save_dns_records(f.context));
      EXPECT_TRUE(logged(log)) << expected;
      continue;
    }
    // Only a child may have its files limited: it tells by its status whether the line came.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit cap{row.fsize, row.fsize};
      // Exit code 2 separates a limit that could not be set from a missing log line, which is 1.
      if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(2);
      LogCapture log;
      const bool failed = !save_dns_records(f.context);
      ::_exit(failed && logged(log) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only a normal exit with status 0 means the save failed and the expected line was logged.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << expected;
  }
}

}  // namespace mp::test::dns_file_test
