// The daemon's HTTP server and device-list handler over a traffic module of N synthetic
// devices (no kernel data plane needed), for bench/http_devices.sh:
//   bench_http_devices_server --port P [--devices N] [--loops L] [--busy-pass-ms MS]
// The server runs on L event loops (one per CPU unless given), each an io_context run by one
// thread, as in the daemon. --busy-pass-ms makes the first loop run a pass of that many
// milliseconds once a second, as a long task placed on a loop would. Serves until SIGINT or
// SIGTERM.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "app/api_router.hpp"
#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/api/traffic_routes.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "runtime/event_loops.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "utils/decimal.hpp"
#include "web/web_server.hpp"

namespace {

std::shared_ptr<const mp::TrafficContext> synthetic_traffic(unsigned devices) {
  auto bindings = std::make_shared<mp::HostnameBindings>();
  mp::InterfaceInfo interface_info;
  interface_info.ipv4 = {192, 168, 1, 1};
  auto manager = mp::new_device_manager("br-lan", interface_info, {}, bindings, false);
  for (unsigned i = 0; i < devices; ++i) {
    mp::Device device;
    device.mac = {
        0x02, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    device.current_ipv4 = mp::Ipv4Address{192, 168, static_cast<std::uint8_t>(1 + (i + 2) / 254),
                                          static_cast<std::uint8_t>(1 + (i + 2) % 254)};
    device.hostname = "device-" + std::to_string(i);
    device.bytes.wan_rx = 1'000'000'000ull * (i + 1);
    device.bytes.wan_tx = 100'000'000ull * (i + 1);
    device.bytes.lan_rx = 10'000'000ull * (i + 1);
    device.bytes.lan_tx = 1'000'000ull * (i + 1);
    device.rates.wan_rx = 125'000 + i;
    device.rates.wan_tx = 12'500 + i;
    device.last_online_ts = 1'765'000'000'000ull + i;
    manager->devices.value[device.mac] = device;
    manager->bridge_ports.value[device.mac] = i % 2 == 0 ? "phy0-ap0" : "lan1";
  }
  manager->wifi_channels.value["phy0-ap0"] = 36;
  auto traffic = std::make_shared<mp::TrafficContext>();
  traffic->device_manager = manager;
  traffic->hostname_bindings = bindings;
  traffic->long_term_store =
      std::make_shared<mp::LongTermStore>(std::filesystem::path("/nonexistent"), 0, 600);
  return traffic;
}

// The server until the signal; a failed bind ends the program with status 1.
asio::awaitable<void> serve(std::vector<asio::any_io_executor> loops, std::uint16_t port,
                            mp::WebServerState state, mp::ShutdownNotifier& notifier, int& status) {
  const auto served =
      co_await mp::run_web_server(std::move(loops), port, std::move(state), notifier);
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().message().c_str());
    status = 1;
  }
}

// Once a second, keeps the loop it runs on busy for `busy` (spinning: a computation, not a
// sleep) until the stop.
asio::awaitable<void> busy_passes(std::chrono::milliseconds busy, mp::ShutdownNotifier& notifier) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (!notifier.notified()) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    const auto until = std::chrono::steady_clock::now() + busy;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  unsigned devices = 100;
  unsigned loop_count = std::max(1u, std::thread::hardware_concurrency());
  unsigned busy_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") port = mp::parse_integer<std::uint16_t>(argv[i + 1]).value_or(0);
    if (option == "--devices") devices = mp::parse_integer<unsigned>(argv[i + 1]).value_or(100);
    if (option == "--loops") loop_count = mp::parse_integer<unsigned>(argv[i + 1]).value_or(1);
    if (option == "--busy-pass-ms") busy_ms = mp::parse_integer<unsigned>(argv[i + 1]).value_or(0);
  }
  if (port == 0 || loop_count == 0) {
    std::fputs(
        "usage: bench_http_devices_server --port P [--devices N] [--loops L] [--busy-pass-ms MS]\n",
        stderr);
    return 2;
  }
  mp::EventLoops loops(loop_count);
  auto blocking = std::make_shared<mp::BlockingPool>(4);
  mp::ShutdownNotifier notifier(loops.executor(0));
  mp::WebServerState state{mp::build_api_router(
      {{"traffic",
        mp::traffic_routes(synthetic_traffic(devices), std::make_shared<mp::BlockingPool>(1))}},
      std::chrono::steady_clock::now(), blocking)};

  asio::signal_set signals(loops.executor(0), SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code, int) { notifier.notify(); });
  if (busy_ms > 0) {
    asio::co_spawn(loops.executor(0), busy_passes(std::chrono::milliseconds(busy_ms), notifier),
                   asio::detached);
  }
  int status = 0;
  auto served = asio::co_spawn(
      loops.executor(0), serve(loops.executors(), port, state, notifier, status), asio::use_future);
  served.wait();
  loops.stop();
  return status;
}
