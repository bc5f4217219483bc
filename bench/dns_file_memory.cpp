// What one save of the DNS records costs in memory: the peak resident memory that
// write_dns_records adds on top of the records themselves, at a full store of the given cap,
// against a baseline measured in the same run: the same lines built into one string and
// written at once. Each figure is the peak resident size during the write (VmHWM, reset
// before it through /proc/self/clear_refs) less the resident size just before it.
//
//   build/bench/bench_dns_file_memory [records] [rounds]
//   build/bench/bench_dns_file_memory 100000 5

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "modules/dns/dns_file.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;

// Monotonic zero at 2026-01-01T00:00:00Z.
constexpr std::int64_t kBenchEpoch = 1'767'225'600'000'000'000;

// "VmRSS:" or "VmHWM:" of this process, in KiB.
long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

// A captured answer as a busy LAN leaves it: addresses, records, a device and its name.
mp::DnsQueryRecord bench_record(int n) {
  mp::DnsQueryRecord r;
  r.timestamp = 1'000'000LL * n;
  r.domain = "host" + std::to_string(n % 5000) + ".cdn.example.com.";
  r.query_type = "A";
  r.response_code = "Success";
  r.source_ip = "192.168.1.1";
  r.destination_ip = "192.168.1.20";
  r.source_port = 53;
  r.destination_port = static_cast<std::uint16_t>(40000 + n % 20000);
  r.transaction_id = static_cast<std::uint16_t>(n);
  r.is_query = false;
  r.response_ips = {"192.0.2.10", "192.0.2.11"};
  r.response_records = {"CNAME:edge.cdn.example.net.", "A:192.0.2.10", "A:192.0.2.11"};
  r.response_time_ms = 12;
  r.device_mac = "02:00:00:00:00:20";
  r.device_name = "laptop";
  return r;
}

// The baseline: every line in one string, then one write.
bool write_whole(const std::string& path, const mp::DnsRecordList& records) {
  std::string text;
  for (const auto& record : records) {
    text += mp::dns_record_line(record, kBenchEpoch);
    text += '\n';
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return done == text.size() && synced;
}

struct Cost {
  long peak_kib = 0;
  double seconds = 0;
};

template <typename Write>
Cost measure(Write write) {
  if (!reset_peak()) {
    std::fprintf(stderr, "cannot reset the peak resident size\n");
    std::exit(1);
  }
  const long before = status_kib("VmRSS:");
  const auto start = steady_clock::now();
  if (!write()) {
    std::fprintf(stderr, "the write failed\n");
    std::exit(1);
  }
  const auto seconds = duration<double>(steady_clock::now() - start).count();
  return Cost{status_kib("VmHWM:") - before, seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  mp::test::TempDir dir;
  const std::string data_dir = dir.path().string();
  const std::string baseline_path = (dir.path() / "whole.jsonl").string();

  mp::DnsRecordList records;
  for (int n = 0; n < count; ++n) records.push_back(bench_record(n));
  const long records_kib = status_kib("VmRSS:");

  std::printf("%d records, resident with them %ld KiB\n", count, records_kib);
  std::printf("%6s %14s %14s %10s %10s %8s\n", "round", "save peak KiB", "whole peak KiB", "save s",
              "whole s", "ratio");
  for (int round = 1; round <= rounds; ++round) {
    const Cost save = measure([&] {
      return mp::write_dns_records(data_dir, records, static_cast<std::uint64_t>(count),
                                   kBenchEpoch)
          .has_value();
    });
    const Cost whole = measure([&] { return write_whole(baseline_path, records); });
    std::printf("%6d %14ld %14ld %10.3f %10.3f %8.3f\n", round, save.peak_kib, whole.peak_kib,
                save.seconds, whole.seconds,
                whole.peak_kib > 0 ? static_cast<double>(save.peak_kib) / whole.peak_kib : 0.0);
  }
  std::ifstream file(mp::dns_records_path(data_dir), std::ios::binary | std::ios::ate);
  std::printf("file %lld bytes\n", static_cast<long long>(file.tellg()));
  return 0;
}
