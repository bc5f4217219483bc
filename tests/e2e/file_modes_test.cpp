#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon_steps.hpp"
#include "support/daemon_process.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "utils/mac.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

// The body of a POST's reply, or null when it did not answer 200.
nlohmann::json post(std::uint16_t port, const std::string& target, const std::string& body) {
  const auto reply = testing::exchange(
      port,
      fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n{}", target,
                  body.size(), body),
      false);
  const auto at = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 200 ", 0) != 0 || at == std::string::npos) return nullptr;
  return nlohmann::json::parse(reply.substr(at + 4), nullptr, false);
}

// A first policy for `device`, planned and applied: the policy file and the journal are written.
bool apply_a_policy(std::uint16_t port, const MacAddress& device) {
  const nlohmann::json request = {
      {"expectedRevision", 0},
      {"idempotencyKey", "modes"},
      {"owner", {{"product", "e2e"}, {"instance", "one"}}},
      {"policies",
       {{{"device", {{"kind", "mac"}, {"value", format_mac(device)}}},
         {"rateLimit",
          {{"enabled", true}, {"uploadBitsPerSecond", 8000000}, {"downloadBitsPerSecond", 0}}}}}}};
  const auto plan = post(port, "/api/v1/policies/plan", request.dump());
  if (plan.is_null()) return false;
  const nlohmann::json apply = {{"plan", plan["data"]}, {"request", request}};
  return !post(port, "/api/v1/policies/apply", apply.dump()).is_null();
}

std::string octal(unsigned mode) {
  return fmt::format("{:04o}", mode);
}

// "0644"; "missing" when there is nothing at `path`.
std::string mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  return octal(info.st_mode & 07777);
}

// Every file and directory the daemon makes, under a umask that lets everyone write and under
// one stricter than the daemon's own modes: nobody but the owner may change stored policies,
// quotas or history, and a stricter umask still takes away what it takes away. The lease
// folder lives on a /run of the daemon's own (a private mount namespace), so that the daemon
// makes it afresh; it is seen through /proc/<pid>/root while the daemon runs.
TEST(FileModes, NothingTheDaemonMakesIsWritableByOthersWhateverTheUmask) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces, mounts and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  struct Row {
    const char* name;
    const char* umask;
    unsigned file_mode;
    unsigned directory_mode;
  };
  const Row rows[] = {
      {"umask 000: no more than owner writes, all read", "000", 0644, 0755},
      {"umask 077: the stricter umask still applies", "077", 0600, 0700},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir root;
    const auto data_dir = root.path() / "made" / "data";
    const auto port = test::free_loopback_port();
    auto daemon = test::start_daemon(test::DaemonLaunch{
        {"--iface", net->host_if(), "--enable-traffic", "--traffic-enable-storage", "--enable-dns",
         "--dns-enable-storage", "--data-dir", data_dir.string(), "--port", std::to_string(port)},
        false,
        {"unshare", "-m", "sh", "-c",
         fmt::format("mount -t tmpfs mp-run /run && umask {} && exec \"$0\" \"$@\"", row.umask)}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line("HTTP server listening on 127.0.0.1:"))
        << daemon->stderr_text();

    const auto run = fs::path("/proc") / std::to_string(daemon->pid()) / "root" / "run";
    const auto lease_dir = run / "marrowtide-pellmoray";
    EXPECT_EQ(mode_of(lease_dir), octal(row.directory_mode)) << lease_dir;
    const auto lease = lease_dir / (net->host_if() + ".lease");
    EXPECT_EQ(mode_of(lease), octal(row.file_mode)) << lease;

    // Traffic of a device, so that the stop saves its hour.
    ASSERT_TRUE(net->ping_until_answered());
    ASSERT_TRUE(apply_a_policy(port, net->ns_mac())) << daemon->stderr_text();
    test::stop_orderly(*daemon, SIGTERM);

    for (const fs::path relative : {"made", "made/data", "made/data/metrics",
                                    "made/data/metrics/longterm", "made/data/dns"}) {
      EXPECT_EQ(mode_of(root.path() / relative), octal(row.directory_mode)) << relative;
    }
    for (const fs::path relative :
         {"traffic_quotas.json", "hostname_bindings.txt", "rate_limit_policy.txt",
          "metrics/longterm/accumulator.json", "dns/queries.jsonl", "policies-v1.json",
          "transaction-v1.json"}) {
      EXPECT_EQ(mode_of(data_dir / relative), octal(row.file_mode)) << relative;
    }
  }
}

}  // namespace
}  // namespace mp
