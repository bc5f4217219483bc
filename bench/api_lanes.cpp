// What the route families that wait for something of their own cost the other routes: the real
// daemon (traffic and DNS modules, DNS storage over 10,000 stored records) answers GET quotas,
// bindings, the device list and health, first idle, then while clients loop POST
// /api/dns/persist and plan-and-apply of 1,024-device policy sets. Prints each route's median
// and largest time both ways, the loaded median as a ratio to the idle one, the requests refused
// as busy (all 32 permits in use) and asked again, and the persists and applies done. Needs root.
//
// A fourth count adds clients that loop POST /api/traffic/persist (the daemon keeps its history
// with --traffic-enable-storage).
//
//   build/bench/bench_api_lanes [seconds] [DNS persist clients] [apply clients] [traffic persist]
//   build/bench/bench_api_lanes 10 24 8

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/api_load.hpp"
#include "support/daemon_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace mp::test;

const std::vector<std::string> kTargets = {"/api/traffic/quotas", "/api/traffic/bindings",
                                           "/api/traffic/devices", "/api/v1/system/health"};

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (a network namespace and the eBPF data plane)\n");
    return 1;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::size_t persists = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 24;
  const std::size_t applies = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8;
  const std::size_t traffic_persists = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;

  auto net = TestNetwork::create();
  if (!net) {
    std::fprintf(stderr, "%s\n", net.error().message().c_str());
    return 1;
  }
  TempDir data;
  seed_dns_records(data.path(), 10'000);
  const auto port = free_loopback_port();
  auto daemon = DaemonProcess::start(
      {{"--iface", net->host_if(), "--enable-traffic", "--traffic-enable-storage", "--enable-dns",
        "--dns-enable-storage", "--data-dir", data.path().string(), "--port", std::to_string(port)},
       false,
       {}});
  if (!daemon || !(*daemon)->wait_for_line("HTTP server listening on 127.0.0.1:")) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }

  const auto idle = time_routes(port, kTargets, std::chrono::seconds(3));
  LoopingClients load;
  load.add_dns_persists(port, persists);
  load.add_policy_applies(port, applies, 1024);
  load.add_traffic_persists(port, traffic_persists);
  const auto loaded = time_routes(port, kTargets, std::chrono::seconds(seconds));
  load.stop();

  std::printf(
      "%zu DNS persist, %zu apply (1,024 devices) and %zu traffic persist clients, %d s: "
      "%zu persists, %zu applies committed\n",
      persists, applies, traffic_persists, seconds, load.persisted(), load.applied());
  std::printf("%-24s %10s %10s %10s %10s %8s %8s %6s %6s\n", "route", "idle med", "idle max",
              "load med", "load max", "ratio", "answered", "busy", "failed");
  for (std::size_t i = 0; i < kTargets.size(); ++i) {
    const double ratio = idle[i].median() > 0 ? loaded[i].median() / idle[i].median() : 0;
    std::printf("%-24s %8.2fms %8.2fms %8.2fms %8.2fms %7.1fx %8zu %6zu %6zu\n",
                kTargets[i].c_str(), idle[i].median(), idle[i].max(), loaded[i].median(),
                loaded[i].max(), ratio, loaded[i].ms.size(), loaded[i].busy, loaded[i].failed);
  }
  return 0;
}
