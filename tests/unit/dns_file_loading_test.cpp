// Loading queries.jsonl at start-up: line by line, holding one line and the kept records at a
// time, and ended early by a stop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "modules/dns/dns_context.hpp"
#include "modules/dns/dns_file.hpp"
#include "support/memory_limited_child.hpp"
#include "support/temp_dir.hpp"
#include "utils/line_reader.hpp"

namespace mp::test::dns_file_loading_test {

namespace fs = std::filesystem;

// One boot epoch is shared by every write and load in this file, so a record's line turns back
// into the same timestamp when read.
constexpr std::int64_t kLoadingEpoch = 1'767'225'600'000'000'000;

// Record n gets a timestamp of n seconds, the domain "hostN.example." and transaction id n, so
// order and identity after a load can be checked by domain alone; for example, n = 4991 gives
// "host4991.example.".
DnsQueryRecord numbered_record(int n) {
  DnsQueryRecord r;
  r.timestamp = 1'000'000'000LL * n;
  r.domain = "host" + std::to_string(n) + ".example.";
  r.query_type = "A";
  r.source_ip = "192.168.1.20";
  r.destination_ip = "192.168.1.1";
  r.source_port = 50000;
  r.destination_port = 53;
  r.transaction_id = static_cast<std::uint16_t>(n);
  return r;
}

// A record file: `zero_bytes` of zeros first (one line longer than any record, sparse on disk),
// then the records 1..count.
void write_record_file(const fs::path& path, std::uint64_t zero_bytes, int count) {
  // The parent directory may not exist yet in a fresh TempDir, so it is made first.
  fs::create_directories(path.parent_path());
  { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
  // Truncating and then extending makes the first zero_bytes of the file zeros, whatever the file
  // held before.
  fs::resize_file(path, zero_bytes);
  // The file is reopened in append mode so the records land after the zeros rather than over them.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  // The newline ends the zero line only when there is one; with zero_bytes 0 the file starts at
  // record 1, with no empty first line.
  if (zero_bytes > 0) out << '\n';
  for (int n = 1; n <= count; ++n)
    out << dns_record_line(numbered_record(n), kLoadingEpoch) << '\n';
}

// Each row checks both the lines that come back and that the reader never held more than the row's
// limit at once.
TEST(LineReader, HoldsAtMostTheLimitOfOneLine) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> lines;  // "<too long>" for a dropped line
  };
  // Three chunks plus 5 bytes cannot be read in three chunk-sized reads, so this line has to
  // survive refills of the buffer.
  const std::string long_line(3 * LineReader::kChunkBytes + 5, 'x');
  const Row rows[] = {
      {"lines, an empty one, the last without a feed", "a\nbb\n\nccc", 16, {"a", "bb", "", "ccc"}},
      {"a line of exactly the limit", "abcd\nx\n", 4, {"abcd", "x"}},
      {"a longer line is dropped to its end", "abcde\nxy\n", 4, {"<too long>", "xy"}},
      {"a line across buffer refills", long_line + "\nz\n", long_line.size(), {long_line, "z"}},
      {"a line many buffers long, dropped", long_line + "\nz", 100, {"<too long>", "z"}},
      {"an empty file", "", 16, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto path = dir.path() / "lines";
    write_file(path, row.text);
    // LineReader works on a raw descriptor, so the test opens and closes the file itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LineReader reader(fd, row.limit);
    std::vector<std::string> lines;
    // An outer result without a value would be a read error and fails the row; an empty inner
    // value marks the end of input and is the only way out of the loop.
    for (;;) {
      auto next = reader.next();
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      lines.push_back((*next)->too_long ? "<too long>" : std::string((*next)->text));
    }
    ::close(fd);
    EXPECT_EQ(lines, row.lines);
    // This holds for dropped lines too: with a limit of 100, the line of more than three chunks is
    // skipped without ever holding more than 100 bytes.
    EXPECT_LE(reader.largest_held(), row.limit);
  }
}

// The leading 256 MiB line is four times the child's 64 MiB allowance, so the loader has to pass
// over it without buffering it.
TEST(DnsFileLoading, KeepsTheNewestOfAFileFarLargerThanTheCapInBoundedMemory) {
  TempDir data;
  // 256 MiB in one line, then 5000 records for a cap of 10.
  write_record_file(dns_records_path(data.path().string()), std::uint64_t{256} << 20, 5000);

  // In a child whose address space may grow by 64 MiB only: reading the file whole cannot fit.
  const int ended = run_with_memory_allowance(std::uint64_t{64} << 20, [&] {
    auto loaded = load_dns_records(data.path().string(), 10, kLoadingEpoch);
    // Records come back oldest first, and 5000 - 10 + 1 = 4991, so the newest ten run from
    // host4991 to host5000.
    const bool newest = loaded && loaded->size() == 10 &&
                        loaded->front().domain == "host4991.example." &&
                        loaded->back().domain == "host5000.example.";
    // The lambda's return value becomes the child's exit status, which is the only thing the
    // parent sees.
    return newest ? 0 : 1;
  });
  // The three asserts tell the endings apart: out of memory, a signal (reported as 128 plus its
  // number), or a wrong result.
  ASSERT_NE(ended, kChildOutOfMemory) << "out of memory: the file was held whole";
  ASSERT_LT(ended, 128) << "the load ended by signal " << ended - 128;
  EXPECT_EQ(ended, 0) << "the newest 10 records were not what was loaded";
}

TEST(DnsFileLoading, AStopEndsTheLoadBetweenLines) {
  TempDir data;
  write_record_file(dns_records_path(data.path().string()), 0, 100);
  int asked = 0;
  // The stop callback counts its calls and asks to stop on the third.
  auto loaded = load_dns_records(data.path().string(), 1000, kLoadingEpoch, [&] {
    ++asked;
    return asked == 3;
  });
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), kDnsLoadStopped);
  // Exactly three calls shows the loader checked nothing more once the callback returned true.
  EXPECT_EQ(asked, 3) << "the load went on after the stop";

  // The same file loads whole with a callback that never stops, so the earlier failure came from
  // the stop and not from the file.
  auto whole = load_dns_records(data.path().string(), 1000, kLoadingEpoch, [] { return false; });
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 100u);
}

TEST(DnsFileLoading, AStopDuringStartUpKeepsTheFileWholeForTheNextStart) {
  TempDir data;
  const auto path = dns_records_path(data.path().string());
  write_record_file(path, 0, 3);
  const std::string before = read_file(path);
  Config config;
  config.common.data_dir = data.path().string();
  config.dns.enable_dns = true;
  config.dns.dns_enable_storage = true;
  config.dns.dns_max_records = 10;
  DnsContext context = make_dns_context(config, std::nullopt, nullptr, nullptr, nullptr, nullptr);
  // Stop is requested before initialization begins, so the load is cut short at its first check.
  context.stop_requested = [] { return true; };

  // Initialization still reports success and starts with an empty store.
  ASSERT_TRUE(initialize_dns(context));
  EXPECT_TRUE(context.dns_queries->records.empty());
  // Not moved aside as unreadable, and no save of this run may replace it with less.
  EXPECT_EQ(read_file(path), before);
  // Storage being turned off in the context's options is how this run is kept from saving over the
  // file later.
  EXPECT_FALSE(context.options.dns.dns_enable_storage);
}

}  // namespace mp::test::dns_file_loading_test
