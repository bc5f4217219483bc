/*
 * Tests build_modules, which turns one ModuleServices into the enabled modules in a fixed order
 * (traffic, dns, connection) and logs one start-up line for each. Services holds the bindings,
 * device manager and blocking lanes, and with() copies these shared pointers into a fresh
 * ModuleServices. Tests can therefore compare a module's context pointers against them. The DNS
 * test checks that the module keeps the ring-buffer descriptor it was handed. The traffic test
 * walks the full route table and its flags, then calls one handler that reads the shared device
 * table.
 */
#include "modules/registry.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/dns/dns_module.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/traffic_module.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace mp {
namespace {

struct Services {
  std::shared_ptr<HostnameBindings> bindings = std::make_shared<HostnameBindings>();
  // The device manager is built on the same bindings object, so every module built from one
  // Services sees one binding table.
  std::shared_ptr<DeviceManager> devices =
      new_device_manager("lan0", InterfaceInfo{}, {}, bindings, false);
  std::shared_ptr<BlockingLanes> lanes = std::make_shared<BlockingLanes>(1);

  ModuleServices with(Config options) const {
    ModuleServices services;
    services.options = std::move(options);
    services.hostname_bindings = bindings;
    services.device_manager = devices;
    services.lanes = lanes;
    // Each call gets its own manual clock at a fixed reading.
    services.clock = std::make_shared<test::ManualClock>(1'700'000'000'000);
    return services;
  }
};

std::vector<std::string> names_of(const ModuleList& modules) {
  std::vector<std::string> names;
  for (const auto& module : modules) names.emplace_back(module->name());
  return names;
}

TEST(ModuleRegistry, BuildsTheEnabledModulesThisDaemonHasInTheirOrder) {
  struct Row {
    const char* name;
    bool traffic, dns, connection;
    std::vector<std::string> modules;
  };
  const Row rows[] = {
      {"traffic", true, false, false, {"traffic"}},
      {"all three", true, true, true, {"traffic", "dns", "connection"}},
      {"dns only", false, true, false, {"dns"}},
      {"connection only", false, false, true, {"connection"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Config for each row, so enable flags from an earlier row cannot carry over.
    Config options;
    options.traffic.enable_traffic = row.traffic;
    options.dns.enable_dns = row.dns;
    options.connection.enable_connection = row.connection;
    test::LogCapture logs;
    // The expected names follow the registry's order, not the order in which the flags are set;
    // Services{} gives each row fresh shared services.
    EXPECT_EQ(names_of(build_modules(Services{}.with(options))), row.modules);
    const auto lines = logs.lines();
    // Counting rather than finding: each enabled module must log its start-up line exactly once,
    // and a disabled one never.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[INFO  marrowtide_pellmoray::command] Initializing traffic module..."),
              row.traffic ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[INFO  marrowtide_pellmoray::command] Initializing connection module..."),
              row.connection ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[INFO  marrowtide_pellmoray::command] Initializing DNS module..."),
              row.dns ? 1 : 0);
  }
}

TEST(ModuleRegistry, TheDnsModuleTakesTheRingBufferAndSharesTheBindings) {
  Services services;
  Config options;
  options.dns.enable_dns = true;
  auto with = services.with(options);
  // dup gives a fresh descriptor for the module to hold. Only its number is compared afterwards.
  with.dns_ring_buffer.emplace(::dup(2));
  // Read before with is moved into build_modules, so the number is still reachable for the
  // comparison below.
  const int ring_fd = with.dns_ring_buffer->get();
  const ModuleList modules = build_modules(std::move(with));
  ASSERT_EQ(modules.size(), 1u);
  // dynamic_cast to a reference throws std::bad_cast if the registry built some other module type,
  // which fails the test.
  const auto& dns = dynamic_cast<const DnsModule&>(*modules.front());
  EXPECT_EQ(dns.context()->hostname_bindings, services.bindings);
  ASSERT_TRUE(dns.context()->ring_buffer);
  // The module must hold the very descriptor it was given, not a duplicate with another number.
  EXPECT_EQ(dns.context()->ring_buffer->get(), ring_fd);
  EXPECT_TRUE(dns.context()->dns_queries->records.empty());
  EXPECT_EQ(dns.routes().prefixes.size(), 4u);
}

TEST(ModuleRegistry, TheTrafficModuleServesItsOwnStoresUnderItsPrefixes) {
  Services services;
  Config options;
  options.common.data_dir = "/srv/x";
  options.traffic.enable_traffic = true;
  const ModuleList modules = build_modules(services.with(options));
  ASSERT_EQ(modules.size(), 1u);
  const auto& traffic = dynamic_cast<const TrafficModule&>(*modules.front());
  EXPECT_EQ(traffic.context()->device_manager, services.devices);
  EXPECT_EQ(traffic.context()->hostname_bindings, services.bindings);
  EXPECT_EQ(traffic.context()->quota_store->lock()->path.string(), "/srv/x/traffic_quotas.json");

  const RouteGroup group = traffic.routes();
  // Eleven prefixes but twenty-two routes, because several methods share each path. The table
  // below fixes their exact order.
  EXPECT_EQ(group.prefixes.size(), 11u);
  EXPECT_EQ(group.prefixes.front(), "/api/traffic/devices");
  // The group sets no on_miss.
  EXPECT_FALSE(group.on_miss);
  struct Row {
    const char* method;
    const char* path;
    bool body_required;
  };
  // No GET takes a body, and every write takes one except the persist POST.
  const std::vector<Row> table = {
      {"GET", "/api/traffic/devices", false},
      {"DELETE", "/api/traffic/devices", true},
      {"GET", "/api/traffic/bindings", false},
      {"POST", "/api/traffic/bindings", true},
      {"GET", "/api/traffic/metrics", false},
      {"GET", "/api/traffic/usage/ranking", false},
      {"GET", "/api/traffic/usage/increments", false},
      {"GET", "/api/traffic/limits/schedule", false},
      {"POST", "/api/traffic/limits/schedule", true},
      {"PUT", "/api/traffic/limits/schedule", true},
      {"DELETE", "/api/traffic/limits/schedule", true},
      {"GET", "/api/traffic/rate_limit/whitelist", false},
      {"POST", "/api/traffic/rate_limit/whitelist", true},
      {"DELETE", "/api/traffic/rate_limit/whitelist", true},
      {"GET", "/api/traffic/rate_limit/whitelist/enabled", false},
      {"POST", "/api/traffic/rate_limit/whitelist/enabled", true},
      {"POST", "/api/traffic/rate_limit/default", true},
      {"GET", "/api/traffic/quotas", false},
      {"POST", "/api/traffic/quotas", true},
      {"PUT", "/api/traffic/quotas", true},
      {"DELETE", "/api/traffic/quotas", true},
      {"POST", "/api/traffic/persist", false},
  };
  ASSERT_EQ(group.routes.size(), table.size());
  // The check goes index by index, so both the set of routes and their order are fixed.
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].path);
    EXPECT_EQ(group.routes[i].method, table[i].method);
    EXPECT_EQ(group.routes[i].path, table[i].path);
    EXPECT_EQ(group.routes[i].body_required, table[i].body_required);
    // Each takes a lock held across file work elsewhere, writes a file or walks every
    // device's history.
    EXPECT_TRUE(group.routes[i].blocking);
  }
  const Route& devices = group.routes.front();

  // The handler reads the very device table the module's cycle and start-up fill.
  Device phone;
  phone.mac = MacAddress{0x02, 0, 0, 0, 0, 0x07};
  phone.current_ipv4 = Ipv4Address{10, 0, 0, 7};
  // Writes into the manager that the traffic module was built with, so the handler below must read
  // this same table.
  services.devices->devices.value[phone.mac] = phone;
  // A GET with an empty body, matching its body_required of false.
  const auto reply = devices.handler(HttpRequest{"GET", "/api/traffic/devices", {}, ""});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status_code, 200);
  // The device's IPv4 shows up under the key ip4, proving the reply was rendered from the entry
  // added above.
  EXPECT_NE(reply->body_text().find(R"("ip4":"10.0.0.7")"), std::string::npos)
      << reply->body_text();
}

}  // namespace
}  // namespace mp
