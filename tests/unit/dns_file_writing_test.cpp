// Writing queries.jsonl: the lines stream to the file through a bounded buffer, so a save at a
// large cap never holds the file's text whole, and the bytes are the lines in store order.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <string>

#include "modules/dns/dns_file.hpp"
#include "support/memory_limited_child.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

namespace mp::test::dns_file_writing_test {

// Monotonic zero at 2026-01-01T00:00:00Z.
constexpr std::int64_t kWritingEpoch = 1'767'225'600'000'000'000;

DnsQueryRecord written_record(int n) {
  DnsQueryRecord r;
  r.timestamp = 1'000'000LL * n;
  r.domain = "host" + std::to_string(n) + ".example.";
  r.query_type = "A";
  r.source_ip = "192.168.1.20";
  r.destination_ip = "192.168.1.1";
  r.source_port = 50000;
  r.destination_port = 53;
  r.transaction_id = static_cast<std::uint16_t>(n);
  r.device_mac = "02:00:00:00:00:20";
  return r;
}

std::string expected_text(const DnsRecordList& records, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < records.size(); ++i) {
    text += dns_record_line(records[i], kWritingEpoch);
    text += '\n';
  }
  return text;
}

TEST(DnsFileWriting, BytesAreTheNewestLinesInStoreOrderWhateverTheirSize) {
  struct Row {
    const char* name;
    int count;
    std::uint64_t cap;
    std::size_t long_entry;  // a response record this long on every seventh record (0: none)
  };
  const Row rows[] = {
      {"one short line", 1, 10, 0},
      {"many lines, several buffers full", 3000, 5000, 0},
      {"lines longer than a buffer between short ones", 40, 40, 200'000},
      {"the newest of more than the cap", 3000, 2500, 1000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir data;
    DnsRecordList records;
    for (int n = 1; n <= row.count; ++n) {
      DnsQueryRecord r = written_record(n);
      if (row.long_entry > 0 && n % 7 == 0) {
        r.is_query = false;
        r.response_records = {"TXT:" + std::string(row.long_entry, 'x')};
      }
      records.push_back(std::move(r));
    }
    ASSERT_TRUE(write_dns_records(data.path().string(), records, row.cap, kWritingEpoch));
    const std::size_t from =
        records.size() - std::min<std::size_t>(records.size(), static_cast<std::size_t>(row.cap));
    EXPECT_EQ(read_file(dns_records_path(data.path().string())), expected_text(records, from));
  }
}

TEST(DnsFileWriting, AStoreFarLargerThanTheMemoryAllowanceIsWrittenWhole) {
  TempDir data;
  // About 33 MB of lines, the file of a full store at a cap of 100,000.
  constexpr int kRecords = 100'000;
  DnsRecordList records;
  for (int n = 1; n <= kRecords; ++n) records.push_back(written_record(n));

  // In a child whose address space may grow by 16 MiB only: the file's text held whole
  // cannot fit.
  const int ended = run_with_memory_allowance(std::uint64_t{16} << 20, [&] {
    return write_dns_records(data.path().string(), records, kRecords, kWritingEpoch) ? 0 : 1;
  });
  ASSERT_NE(ended, kChildOutOfMemory) << "out of memory: the file's text was held whole";
  ASSERT_EQ(ended, 0) << "the write failed (1) or ended otherwise";
  EXPECT_EQ(read_file(dns_records_path(data.path().string())), expected_text(records, 0));
}

// The disk fills after several buffers have gone out: the write fails, its temporary file goes,
// and the file of the last save stands byte for byte.
TEST(DnsFileWriting, ADiskThatFillsMidWayLeavesTheLastFileWhole) {
  TempDir data;
  DnsRecordList saved;
  for (int n = 1; n <= 10; ++n) saved.push_back(written_record(n));
  ASSERT_TRUE(write_dns_records(data.path().string(), saved, 100, kWritingEpoch));
  const std::string before = read_file(dns_records_path(data.path().string()));
  // About 1 MB of lines, several buffers' worth past the 256 KiB the files may grow to.
  DnsRecordList records;
  for (int n = 1; n <= 3000; ++n) records.push_back(written_record(n));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{256 * 1024, 256 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(2);
    const auto written = write_dns_records(data.path().string(), records, 5000, kWritingEpoch);
    ::_exit(written ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  EXPECT_EQ(read_file(dns_records_path(data.path().string())), before);
  EXPECT_FALSE(std::filesystem::exists(dns_temporary_path(data.path().string())));
}

}  // namespace mp::test::dns_file_writing_test
