/*
 * Builds a traffic module on a temporary data directory with a manual clock and a device manager,
 * and serves its routes over loopback HTTP on demand. http_call sends one raw HTTP/1.1 request and
 * splits the reply into status, content type and body. TrafficApiWorld creates the stores in its
 * constructor, starts the server lazily on the first serve or call, and lets tests insert devices
 * straight into the manager's map.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/api_router.hpp"
#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/api/traffic_routes.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "support/http_test_client.hpp"
#include "support/manual_clock.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"

// The traffic module's stores in a temporary data directory, with a manual clock and a device
// registry, served over HTTP on loopback by the daemon's own server and traffic route table.
namespace mp::test {

// Fields stay 0 or empty when the reply lacks that part.
struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Sends one request (a Content-Length header when there is a body) and splits the reply.
inline HttpReply http_call(std::uint16_t port, std::string_view method, std::string_view target,
                           std::optional<std::string_view> body = std::nullopt) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  if (body) {
    request += fmt::format("Content-Length: {}\r\n\r\n{}", body->size(), *body);
  } else {
    request += "\r\n";
  }
  const std::string raw = testing::exchange(port, request, false);
  HttpReply reply;
  // The status is the three characters after "HTTP/1.1 " at offset 9; for example "HTTP/1.1 404
  // Not Found" gives 404. Replies shorter than 12 bytes leave it at 0.
  if (raw.size() >= 12) reply.status = std::stoi(raw.substr(9, 3));
  const auto type_at = raw.find("Content-Type: ");
  if (type_at != std::string::npos) {
    // 14 is the length of "Content-Type: "; the value runs to the end of that header line, or to
    // the end of the reply if no CRLF follows.
    reply.content_type = raw.substr(type_at + 14, raw.find("\r\n", type_at) - type_at - 14);
  }
  const auto body_at = raw.find("\r\n\r\n");
  // The body is everything after the first blank line; Content-Length is not checked.
  if (body_at != std::string::npos) reply.body = raw.substr(body_at + 4);
  return reply;
}

struct TrafficApiWorld {
  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<HostnameBindings> bindings = std::make_shared<HostnameBindings>();
  std::shared_ptr<DeviceManager> manager;
  std::shared_ptr<TrafficContext> traffic;
  std::unique_ptr<testing::RunningServer> server;

  // The clock starts at now_ms. realtime_window and enable_storage go straight into the traffic
  // options, with the data directory pointing at the temporary directory.
  explicit TrafficApiWorld(std::int64_t now_ms, std::uint32_t realtime_window = 600,
                           bool enable_storage = true) {
    clock = std::make_shared<ManualClock>(now_ms);
    Config options;
    options.common.data_dir = dir.path().string();
    options.traffic.enable_traffic = true;
    options.traffic.traffic_realtime_window = realtime_window;
    options.traffic.traffic_enable_storage = enable_storage;
    InterfaceInfo info;
    info.mac = {0x02, 0, 0, 0, 0, 0xfe};
    // The same bindings object is handed to both the device manager and the traffic context.
    manager = new_device_manager("br-test", info, {}, bindings, false);
    traffic = std::make_shared<TrafficContext>(
        make_traffic_context(options, bindings, manager, nullptr, clock));
  }

  // Starts serving; stores may be filled before or after.
  std::uint16_t serve() {
    // The server is built only once; later calls return the same port, so stores may be filled
    // before or after the first call.
    if (!server) {
      server = std::make_unique<testing::RunningServer>(std::vector<ServedModule>{
          {"traffic", traffic_routes(traffic, std::make_shared<BlockingPool>(1))}});
    }
    return server->port();
  }

  HttpReply call(std::string_view method, std::string_view target,
                 std::optional<std::string_view> body = std::nullopt) {
    // Each call makes sure the server runs, then performs one request and reply exchange.
    return http_call(serve(), method, target, body);
  }

  void add_device(const MacAddress& mac, std::optional<Ipv4Address> ipv4,
                  std::string hostname = "") {
    Device device;
    device.mac = mac;
    device.current_ipv4 = ipv4;
    device.hostname = std::move(hostname);
    // Runs under the manager's device mutex; an entry with the same mac is replaced.
    std::lock_guard lock(manager->devices.mutex);
    manager->devices.value[mac] = std::move(device);
  }
};

}  // namespace mp::test
