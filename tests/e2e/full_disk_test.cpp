#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modules/traffic/files/ring_file.hpp"
#include "support/daemon_process.hpp"
#include "support/dns_message_builder.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "utils/mac.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small tmpfs mounted over a temporary directory for the life of the object.
class SmallDisk {
 public:
  SmallDisk() {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& path() const { return dir_.path(); }

  // Takes every free block with one file; true once a write fails for want of space.
  bool fill() const {
    const int fd = ::open((path() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(64 * 1024, 'f');
    int error = 0;
    while (error == 0) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) error = errno;
    }
    ::close(fd);
    return error == ENOSPC;
  }

 private:
  test::TempDir dir_;
  bool mounted_ = false;
};

std::string get_reply(std::uint16_t port, const std::string& target) {
  try {
    return testing::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", false);
  } catch (const std::exception& error) {
    return error.what();
  }
}

// With the data directory full, the daemon keeps counting and serving, says once (with a
// count) why its saves fail, leaves what it had written intact, and its stop, whose final
// saves fail, exits 1 with the causes on standard error.
TEST(FullDisk, KeepsServingSaysWhyOnceAndItsStopFails) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces, eBPF and a tmpfs mount");
  SmallDisk disk;
  ASSERT_TRUE(disk.mounted()) << "mount tmpfs: " << std::strerror(errno);
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();

  // History written by an earlier run, for a device that is not on the network now.
  const fs::path longterm = disk.path() / "metrics" / "longterm";
  fs::create_directories(longterm);
  const MacAddress earlier{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
  HourlyRecord hour;
  hour.ts_end_ms = 1'765'706'400'000;
  hour.ts_start_ms = hour.ts_end_ms - 3'600'000;
  hour.wan_rx_bytes = 12'345;
  const std::string ring = encode_ring_file(8760, {{5, hour}});
  test::write_file(ring_file_path(longterm, earlier), ring);

  const std::uint16_t port = test::free_loopback_port();
  auto started = test::DaemonProcess::start(
      test::DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic", "--traffic-enable-storage",
                          "--traffic-flush-interval", "1", "--data-dir", disk.path().string(),
                          "--port", std::to_string(port)},
                         false,
                         {}});
  ASSERT_TRUE(started) << started.error().message();
  auto& daemon = **started;
  const fs::path accumulators = longterm / "accumulator.json";
  ASSERT_TRUE(net->ping_until_answered());
  ASSERT_TRUE(test::eventually([&] { return fs::exists(accumulators); })) << daemon.stderr_text();

  ASSERT_TRUE(disk.fill());
  const std::string last_checkpoint = test::read_file(accumulators);
  // Ten checkpoints fail the same way: the first is logged at once, the tenth as a count.
  ASSERT_TRUE(daemon.wait_for_line("(10 failures in a row)")) << daemon.stderr_text();
  EXPECT_EQ(daemon.count_lines("Failed to save accumulators: write "), 2u) << daemon.stderr_text();
  EXPECT_EQ(daemon.count_lines("No space left on device"), 2u) << daemon.stderr_text();

  EXPECT_EQ(get_reply(port, "/api/v1/system/health").substr(0, 15), "HTTP/1.1 200 OK")
      << daemon.stderr_text();
  EXPECT_EQ(test::read_file(ring_file_path(longterm, earlier)), ring);
  EXPECT_EQ(test::read_file(accumulators), last_checkpoint);
  EXPECT_FALSE(nlohmann::json::parse(last_checkpoint, nullptr, false).is_discarded())
      << "the last checkpoint that succeeded stays whole";

  daemon.send_signal(SIGTERM);
  const auto exit = daemon.wait_exit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 1) << exit.stderr_text;
  const auto report = exit.stderr_text.find(
      "Error: The traffic module could not save its data at stop; what changed since the last "
      "save is lost\n\nCaused by:\n    0: Failed to flush long-term rings during shutdown: Failed "
      "to save accumulators during shutdown: write ");
  ASSERT_NE(report, std::string::npos) << exit.stderr_text;
  EXPECT_NE(exit.stderr_text.find("\n    1: Failed to persist traffic quota state during "
                                  "shutdown: ",
                                  report),
            std::string::npos)
      << exit.stderr_text;
  EXPECT_EQ(test::read_file(ring_file_path(longterm, earlier)), ring);
  EXPECT_EQ(test::read_file(accumulators), last_checkpoint);
}

// A DNS query from the namespace's device to the host side: the capture records it whether or
// not anything answers.
bool send_device_query(const test::TestNetwork& net, const std::string& name) {
  auto socket = net.socket_in_ns(SOCK_DGRAM);
  if (!socket) return false;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  ::inet_pton(AF_INET, net.host_ip().c_str(), &server.sin_addr);
  const auto query = test::DnsMessageBuilder().id(0x5151).question(name, test::kDnsA).bytes();
  return ::sendto(socket->get(), query.data(), query.size(), 0,
                  reinterpret_cast<const sockaddr*>(&server),
                  sizeof server) == static_cast<ssize_t>(query.size());
}

// Saves that fail the same way every second (a quota save names a new temporary file each
// time; the DNS save writes every flush) are logged once, then only counted.
TEST(FullDisk, QuotaAndDnsSavesThatKeepFailingAreLoggedOnceThenCounted) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces, eBPF and a tmpfs mount");
  SmallDisk disk;
  ASSERT_TRUE(disk.mounted()) << "mount tmpfs: " << std::strerror(errno);
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();
  ASSERT_TRUE(net->ping_until_answered());

  const std::uint16_t port = test::free_loopback_port();
  auto started = test::DaemonProcess::start(
      test::DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic", "--traffic-flush-interval",
                          "1", "--enable-dns", "--dns-enable-storage", "--dns-flush-interval", "1",
                          "--data-dir", disk.path().string(), "--port", std::to_string(port)},
                         false,
                         {}});
  ASSERT_TRUE(started) << started.error().message();
  auto& daemon = **started;
  ASSERT_TRUE(daemon.wait_for_line("HTTP server listening")) << daemon.stderr_text();
  ASSERT_TRUE(send_device_query(*net, "full.example"));
  ASSERT_TRUE(test::eventually([&] {
    return get_reply(port, "/api/dns/queries").find("full.example") != std::string::npos;
  })) << daemon.stderr_text();

  ASSERT_TRUE(disk.fill());
  // Set on a full disk: the quota is kept in memory, and every cycle tries to save it again.
  const std::string quota =
      fmt::format(R"({{"mac":"{}","minute_bytes":0,"hourly_bytes":1000,"daily_bytes":0,)"
                  R"("weekly_bytes":0,"monthly_bytes":0,"total_bytes":5000}})",
                  format_mac(net->ns_mac()));
  testing::exchange(port,
                    fmt::format("POST /api/traffic/quotas HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}",
                                quota.size(), quota),
                    false);
  const std::string quota_line = "Failed to persist traffic quota state: ";
  const std::string dns_line = "Failed to save DNS records to storage: ";
  const auto counted = [&](const std::string& line) {
    std::istringstream lines(daemon.stderr_text());
    std::size_t found = 0;
    for (std::string text; std::getline(lines, text);) {
      if (text.find(line) != std::string::npos && text.ends_with("(10 failures in a row)")) ++found;
    }
    return found;
  };
  ASSERT_TRUE(
      test::eventually([&] { return counted(quota_line) > 0 && counted(dns_line) > 0; }, 90s))
      << daemon.stderr_text();
  EXPECT_EQ(daemon.count_lines(quota_line), 2u) << daemon.stderr_text();
  EXPECT_EQ(daemon.count_lines(dns_line), 2u) << daemon.stderr_text();

  // The failed saves left no temporary file to keep the disk full once room is made.
  EXPECT_FALSE(fs::exists(disk.path() / "dns" / "queries.jsonl.tmp"));
  ::unlink((disk.path() / "filler").c_str());
  ASSERT_TRUE(test::eventually([&] {
    return daemon.count_lines("Traffic quota state saved again after ") == 1 &&
           daemon.count_lines("DNS records saved again after ") == 1;
  })) << daemon.stderr_text();
  const std::string binding =
      fmt::format(R"({{"mac":"{}","hostname":"tv"}})", format_mac(net->ns_mac()));
  const auto bound = testing::exchange(
      port,
      fmt::format("POST /api/traffic/bindings HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}",
                  binding.size(), binding),
      false);
  EXPECT_EQ(bound.substr(0, 15), "HTTP/1.1 200 OK") << bound;
  EXPECT_NE(test::read_file(disk.path() / "hostname_bindings.txt").find(" tv"), std::string::npos);
  daemon.send_signal(SIGTERM);
  const auto exit = daemon.wait_exit();
  EXPECT_TRUE(exit.exited && exit.code == 0) << exit.stderr_text;
}

}  // namespace
}  // namespace mp
