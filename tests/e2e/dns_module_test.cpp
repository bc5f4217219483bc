#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_steps.hpp"
#include "support/daemon_process.hpp"
#include "support/dns_message_builder.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "utils/child_process.hpp"
#include "utils/mac.hpp"
#include "utils/owned_fd.hpp"
#include "utils/text.hpp"

namespace mp::test::dns_module_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

void set_receive_limit(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends a query of `type` for `name` from `client` to `server` (an IPv4 or IPv6 address) and
// waits (at most 2 s) for its answer.
template <typename SocketAddress>
::testing::AssertionResult ask_and_await_answer(int client, const SocketAddress& server,
                                                std::uint16_t id, const std::string& name,
                                                std::uint16_t type = kDnsA) {
  set_receive_limit(client, 2s);
  const Bytes query = DnsMessageBuilder().id(id).question(name, type).bytes();
  if (::sendto(client, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof server) != static_cast<ssize_t>(query.size())) {
    return ::testing::AssertionFailure() << "the query was not sent: " << std::strerror(errno);
  }
  std::uint8_t answer[512];
  if (::recv(client, answer, sizeof answer, 0) <= 12) {
    return ::testing::AssertionFailure() << "the tiny server did not answer";
  }
  return ::testing::AssertionSuccess();
}

sockaddr_in6 address6_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip.c_str(), &address.sin6_addr);
  return address;
}

// A tiny DNS server on the host side of the veth: answers every question with one A record,
// `delay` after it came (a server that asks further before it answers).
class TinyResponder {
 public:
  explicit TinyResponder(const std::string& ip, std::chrono::milliseconds delay = 0ms)
      : delay_(delay) {
    const bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (v6) {
      const auto address = address6_of(ip, 53);
      bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    } else {
      const auto address = address_of(ip, 53);
      bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    set_receive_limit(fd_, 100ms);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  void serve() {
    std::uint8_t buffer[512];
    while (!stop_) {
      sockaddr_storage peer{};
      socklen_t peer_size = sizeof peer;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_size);
      if (n < 12) continue;
      Bytes reply(buffer, buffer + n);
      reply[2] = 0x81;  // a response, recursion desired and available, no error
      reply[3] = 0x80;
      reply[7] = 1;  // one answer
      const Bytes answer = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
      reply.insert(reply.end(), answer.begin(), answer.end());
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
               peer_size);
    }
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<DaemonProcess> start(const TestNetwork& net, const fs::path& data,
                                     std::uint16_t port) {
  return start_daemon(
      DaemonLaunch{{"--iface", net.host_if(), "--enable-dns", "--dns-enable-storage", "--data-dir",
                    data.string(), "--port", std::to_string(port)},
                   false,
                   {}});
}

// The reply's body as JSON; null while the server is not listening yet.
Json get_json(std::uint16_t port, const std::string& target) {
  std::string reply;
  try {
    reply = testing::exchange(port, "GET " + target + " HTTP/1.1\r\n\r\n", false);
  } catch (const std::exception&) {
    return Json();
  }
  const auto body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return Json();
  return Json::parse(reply.substr(body + 4), nullptr, false);
}

// The namespace device asks the tiny server on the host side; the daemon on the host side of
// the veth sees both packets on its hooks, matches them and keeps them across a restart.
TEST(DnsModule, RecordsRealQueriesMatchedAndKeepsThemAcrossARestart) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();
  // The device is a neighbour before the daemon builds its device tables.
  ASSERT_TRUE(net->ping_until_answered());
  TinyResponder responder(net->host_ip());
  ASSERT_TRUE(responder.bound());

  TempDir data;
  const std::uint16_t port = free_loopback_port();
  auto daemon = start(*net, data.path(), port);
  ASSERT_TRUE(daemon);
  // The hooks are attached and the drain runs once the API is up.
  ASSERT_TRUE(daemon->wait_for_line("HTTP server listening")) << daemon->stderr_text();

  auto socket = net->socket_in_ns(SOCK_DGRAM);
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  ASSERT_TRUE(
      ask_and_await_answer(socket->get(), address_of(net->host_ip(), 53), 0x4242, "e2e.example"));

  Json page;
  ASSERT_TRUE(eventually([&] {
    page = get_json(port, "/api/dns/queries");
    return page.is_object() && page["data"]["total"] == 2;
  })) << page.dump()
      << daemon->stderr_text();
  const Json& items = page["data"]["queries"];
  const Json& response = items[0];
  const Json& asked = items[1];
  EXPECT_EQ(response["is_query"], false);
  EXPECT_EQ(asked["is_query"], true);
  for (const Json* item : {&response, &asked}) {
    EXPECT_EQ((*item)["domain"], "e2e.example.");
    EXPECT_EQ((*item)["query_type"], "A");
    EXPECT_EQ((*item)["transaction_id"], 0x4242);
    EXPECT_TRUE((*item)["response_time_ms"].is_number_unsigned()) << item->dump();
    EXPECT_EQ((*item)["device_mac"], format_mac(net->ns_mac()));
  }
  EXPECT_EQ(asked["source_ip"], net->ns_ip());
  EXPECT_EQ(asked["destination_ip"], net->host_ip());
  EXPECT_EQ(response["response_code"], "Success");
  EXPECT_EQ(response["response_ips"], Json::array({"192.0.2.7"}));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(asked["timestamp"].get<double>(), static_cast<double>(now_ms), 60'000.0);

  const Json stats = get_json(port, "/api/dns/stats")["data"]["stats"];
  EXPECT_EQ(stats["total_queries"], 1);
  EXPECT_EQ(stats["total_responses"], 1);
  EXPECT_EQ(stats["queries_with_response"], 1);
  EXPECT_EQ(stats["top_domains"], Json::parse(R"([{"name":"e2e.example.","count":1}])"));

  EXPECT_EQ(get_json(port, "/api/v1/system/capabilities")["data"]["modules"], Json::array({"dns"}));

  stop_orderly(*daemon);
  EXPECT_TRUE(fs::is_regular_file(data.path() / "dns" / "queries.jsonl"));

  auto again = start(*net, data.path(), port);
  ASSERT_TRUE(again);
  Json restored;
  ASSERT_TRUE(eventually([&] {
    restored = get_json(port, "/api/dns/queries");
    return restored.is_object() && restored["data"]["total"] == 2;
  })) << restored.dump()
      << again->stderr_text();
  EXPECT_EQ(restored["data"]["queries"], page["data"]["queries"]);
  EXPECT_TRUE(again->wait_for_line("Loaded 2 DNS records from storage"));
  stop_orderly(*again);
}

// The records of one name, newest first.
Json records_of(std::uint16_t port, const std::string& domain) {
  const Json page = get_json(port, "/api/dns/queries?domain=" + domain);
  if (!page.is_object()) return Json::array();
  return page["data"]["queries"];
}

std::unique_ptr<DaemonProcess> start_with(const TestNetwork& net, const fs::path& data,
                                          std::uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> arguments{"--iface",           net.host_if(), "--enable-dns",
                                     "--data-dir",        data.string(), "--port",
                                     std::to_string(port)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return start_daemon(DaemonLaunch{std::move(arguments), false, {}});
}

std::optional<std::int64_t> stored_queries(std::uint16_t port) {
  const Json stats = get_json(port, "/api/dns/stats");
  if (!stats.is_object()) return std::nullopt;
  const Json& total = stats["data"]["stats"]["total_queries"];
  if (!total.is_number_integer()) return std::nullopt;
  return total.get<std::int64_t>();
}

// The IPv4 address `steps` after `ip` (in its last byte).
std::string address_after(const std::string& ip, int steps) {
  const auto last_dot = ip.rfind('.');
  return ip.substr(0, last_dot + 1) + std::to_string(std::stoi(ip.substr(last_dot + 1)) + steps);
}

// An IPv6 prefix (/64) of the test network's own, made from its IPv4 network.
std::string ipv6_prefix_of(const TestNetwork& net) {
  const std::string network = net.ns_ip().substr(0, net.ns_ip().rfind('.'));
  std::string prefix = "fd4d";
  for (const auto part : split(network, '.')) prefix += ":" + std::string(part);
  return prefix;
}

// A LAN device takes a new address after the daemon built its device tables, and becomes a
// neighbour of the router on it; the tables have expired when its first exchange comes. That
// first query and its response (and the first query from a new IPv6 address) carry the device,
// as every later one does.
TEST(DnsModule, TheFirstExchangeOfANewAddressCarriesItsDevice) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();
  TinyResponder responder(net->host_ip());
  ASSERT_TRUE(responder.bound());
  TempDir data;
  const std::uint16_t port = free_loopback_port();
  auto daemon = start_with(*net, data.path(), port, {});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line("HTTP server listening")) << daemon->stderr_text();
  // The device tables were built before the server listened: they expire 5 s after this at
  // the latest. Nothing the daemon shows marks that moment, so the test waits for it below.
  const auto tables_expired = std::chrono::steady_clock::now() + 5500ms;

  // The namespace's next IPv4 address, and an IPv6 prefix of the process's own.
  const std::string new_ip = address_after(net->ns_ip(), 1);
  const std::string prefix = ipv6_prefix_of(*net);
  const std::string host_ip6 = prefix + "::1";
  const std::string new_ip6 = prefix + "::2";
  for (const auto& added :
       {net->exec({"ip", "addr", "add", new_ip + "/" + std::to_string(TestNetwork::kPrefixLen),
                   "dev", net->ns_if()}),
        run_command({"ip", "-6", "addr", "add", host_ip6 + "/64", "dev", net->host_if(), "nodad"}),
        net->exec({"ip", "-6", "addr", "add", new_ip6 + "/64", "dev", net->ns_if(), "nodad"})}) {
    ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
  }
  // The router learns the device's new addresses as neighbours.
  const auto ping4 = net->ping_until_answered({.from = new_ip});
  ASSERT_TRUE(ping4) << ping4.error().message();
  const auto ping6 = net->ping_until_answered({.from = new_ip6, .to = host_ip6});
  ASSERT_TRUE(ping6) << ping6.error().message();
  std::this_thread::sleep_until(tables_expired);

  auto socket = net->socket_in_ns(SOCK_DGRAM);
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  const auto local = address_of(new_ip, 0);
  ASSERT_EQ(::bind(socket->get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  ASSERT_TRUE(
      ask_and_await_answer(socket->get(), address_of(net->host_ip(), 53), 0x5151, "first.example"));

  const auto client6 = net->socket_in_ns(SOCK_DGRAM, AF_INET6);
  ASSERT_TRUE(client6.has_value()) << client6.error().message();
  sockaddr_in6 local6{};
  local6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, new_ip6.c_str(), &local6.sin6_addr);
  ASSERT_EQ(::bind(client6->get(), reinterpret_cast<const sockaddr*>(&local6), sizeof local6), 0)
      << std::strerror(errno);
  sockaddr_in6 server6{};
  server6.sin6_family = AF_INET6;
  server6.sin6_port = htons(53);
  ::inet_pton(AF_INET6, host_ip6.c_str(), &server6.sin6_addr);
  const Bytes query6 = DnsMessageBuilder().id(0x6161).question("first6.example", kDnsAaaa).bytes();
  ASSERT_EQ(::sendto(client6->get(), query6.data(), query6.size(), 0,
                     reinterpret_cast<const sockaddr*>(&server6), sizeof server6),
            static_cast<ssize_t>(query6.size()));

  Json ipv4;
  Json ipv6;
  ASSERT_TRUE(eventually([&] {
    ipv4 = records_of(port, "first.example.");
    ipv6 = records_of(port, "first6.example.");
    return ipv4.size() == 2 && ipv6.size() == 1;
  })) << ipv4.dump()
      << ipv6.dump() << daemon->stderr_text();
  const std::string device = format_mac(net->ns_mac());
  EXPECT_EQ(ipv4[1]["source_ip"], new_ip);
  EXPECT_EQ(ipv4[1]["device_mac"], device) << "the first query";
  EXPECT_EQ(ipv4[0]["device_mac"], device) << "its response";
  EXPECT_EQ(ipv6[0]["source_ip"], new_ip6);
  EXPECT_EQ(ipv6[0]["device_mac"], device) << "the first IPv6 query";
  stop_orderly(*daemon);
}

// A namespace socket of `family` bound to `ip`.
Result<OwnedFd> socket_from(const TestNetwork& net, const std::string& ip) {
  const bool v6 = ip.find(':') != std::string::npos;
  auto socket = net.socket_in_ns(SOCK_DGRAM, v6 ? AF_INET6 : AF_INET);
  if (!socket) return socket;
  int bound = -1;
  if (v6) {
    const auto local = address6_of(ip, 0);
    bound = ::bind(socket->get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
  } else {
    const auto local = address_of(ip, 0);
    bound = ::bind(socket->get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  if (bound != 0) return fail(fmt::format("bind {}: {}", ip, std::strerror(errno)));
  return socket;
}

// The router learns a new device's address as a neighbour only when it first answers it. With a
// server that takes 300 ms to answer, the device table built for the first query from a new
// address does not know it yet; the response, captured once the router has learned the address,
// must still find its device, for an IPv4 and an IPv6 address alike.
TEST(DnsModule, TheResponseToANewAddressFindsItsDeviceWhenTheServerIsSlow) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();
  const std::string prefix = ipv6_prefix_of(*net);
  const std::string host_ip6 = prefix + "::1";
  const std::string known_ip6 = prefix + "::5";
  const std::string new_ip6 = prefix + "::6";
  for (const auto& added :
       {run_command({"ip", "-6", "addr", "add", host_ip6 + "/64", "dev", net->host_if(), "nodad"}),
        net->exec({"ip", "-6", "addr", "add", known_ip6 + "/64", "dev", net->ns_if(), "nodad"})}) {
    ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
  }
  // The device knows the router's addresses before its new ones appear, so it sends from them
  // without asking for the router's link address first: the router meets them in the query.
  ASSERT_TRUE(net->ping_until_answered());
  const auto ping6 = net->ping_until_answered({.from = known_ip6, .to = host_ip6});
  ASSERT_TRUE(ping6) << ping6.error().message();
  TinyResponder responder(net->host_ip(), 300ms);
  TinyResponder responder6(host_ip6, 300ms);
  ASSERT_TRUE(responder.bound());
  ASSERT_TRUE(responder6.bound());

  TempDir data;
  const std::uint16_t port = free_loopback_port();
  auto daemon = start_with(*net, data.path(), port, {});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line("HTTP server listening")) << daemon->stderr_text();

  const std::string new_ip = address_after(net->ns_ip(), 1);
  for (const auto& added :
       {net->exec({"ip", "addr", "add", new_ip + "/" + std::to_string(TestNetwork::kPrefixLen),
                   "dev", net->ns_if()}),
        net->exec({"ip", "-6", "addr", "add", new_ip6 + "/64", "dev", net->ns_if(), "nodad"})}) {
    ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
  }
  auto client = socket_from(*net, new_ip);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE(
      ask_and_await_answer(client->get(), address_of(net->host_ip(), 53), 0x7171, "slow.example"));
  auto client6 = socket_from(*net, new_ip6);
  ASSERT_TRUE(client6.has_value()) << client6.error().message();
  ASSERT_TRUE(ask_and_await_answer(client6->get(), address6_of(host_ip6, 53), 0x7272,
                                   "slow6.example", kDnsAaaa));

  Json ipv4;
  Json ipv6;
  ASSERT_TRUE(eventually([&] {
    ipv4 = records_of(port, "slow.example.");
    ipv6 = records_of(port, "slow6.example.");
    return ipv4.size() == 2 && ipv6.size() == 2;
  })) << ipv4.dump()
      << ipv6.dump() << daemon->stderr_text();
  const std::string device = format_mac(net->ns_mac());
  // Newest first: the response, then its query (whose device depends on whether the router had
  // learned the address when the table was read).
  EXPECT_EQ(ipv4[0]["is_query"], false);
  EXPECT_EQ(ipv4[0]["destination_ip"], new_ip);
  EXPECT_EQ(ipv4[0]["device_mac"], device) << "the IPv4 response";
  EXPECT_EQ(ipv6[0]["is_query"], false);
  EXPECT_EQ(ipv6[0]["destination_ip"], new_ip6);
  EXPECT_EQ(ipv6[0]["device_mac"], device) << "the IPv6 response";
  for (const Json* exchange : {&ipv4, &ipv6}) {
    EXPECT_TRUE((*exchange)[0]["response_time_ms"].is_number_unsigned()) << exchange->dump();
  }
  stop_orderly(*daemon);
}

// The records of one name in the record file, in file order.
std::vector<Json> stored_records_of(const fs::path& data, const std::string& domain) {
  std::vector<Json> found;
  const auto path = data / "dns" / "queries.jsonl";
  if (!fs::exists(path)) return found;
  const std::string text = read_file(path);
  for (const auto line : split_lines(text)) {
    auto record = Json::parse(line, nullptr, false);
    if (record.is_object() && record["domain"] == domain) found.push_back(std::move(record));
  }
  return found;
}

// A device-table build slower than the table's 5 s lifetime: the neighbour listing reads the
// table, then takes 6 s to hand it over (the next one never does, until its time limit). A
// device the last table knows keeps having its queries stored at once; a new address's exchange
// waits for the slow build and takes its device from it; an exchange captured while that build
// ran waits for the next; and the stop waits for that one at most 2 s, then saves the exchange
// without its device.
TEST(DnsModule, ASlowDeviceTableHoldsOnlyNewAddressesAndNeitherTheDrainNorTheStop) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();
  ASSERT_TRUE(net->ping_until_answered());
  TinyResponder responder(net->host_ip());
  ASSERT_TRUE(responder.bound());
  std::string real_ip;
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (real_ip.empty() && fs::exists(candidate)) real_ip = candidate;
  }
  ASSERT_FALSE(real_ip.empty()) << "no ip tool";
  TempDir tools;
  const auto delay = tools.path() / "delay";
  const auto listings = tools.path() / "listings";
  // Only the device table's own listing is slowed, and only once the test asks for it.
  write_tool(tools.path(), "ip",
             fmt::format("#!/bin/sh\n"
                         "if [ \"$*\" = \"-4 neigh show\" ] && [ -f '{0}' ]; then\n"
                         "  wait=$(cat '{0}')\n"
                         "  out=$('{2}' \"$@\")\n"
                         "  echo $$ >> '{1}'\n"
                         "  sleep \"$wait\"\n"
                         "  printf '%s\\n' \"$out\"\n"
                         "  exit 0\n"
                         "fi\n"
                         "exec '{2}' \"$@\"\n",
                         delay.string(), listings.string(), real_ip));
  PathPrefix path(tools.path());

  TempDir data;
  const std::uint16_t port = free_loopback_port();
  auto daemon = start(*net, data.path(), port);
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line("HTTP server listening")) << daemon->stderr_text();
  // The tables built at the start expire 5 s after this at the latest, as in the case this
  // test stands for; nothing the daemon shows marks that moment.
  const auto tables_expired = std::chrono::steady_clock::now() + 5500ms;
  const std::string new_ip = address_after(net->ns_ip(), 1);
  const std::string later_ip = address_after(net->ns_ip(), 2);
  for (const auto& ip : {new_ip, later_ip}) {
    const auto added =
        net->exec({"ip", "addr", "add", ip + "/" + std::to_string(TestNetwork::kPrefixLen), "dev",
                   net->ns_if()});
    ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
  }
  // The router learns the first new address before any table is built for it.
  const auto ping = net->ping_until_answered({.from = new_ip});
  ASSERT_TRUE(ping) << ping.error().message();
  std::this_thread::sleep_until(tables_expired);

  const auto server = address_of(net->host_ip(), 53);
  write_file(delay, "6");
  auto fresh = socket_from(*net, new_ip);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  ASSERT_TRUE(ask_and_await_answer(fresh->get(), server, 0x0101, "new.example"));
  // The slow build has read its table; the next one hangs.
  ASSERT_TRUE(eventually([&] { return fs::exists(listings); })) << daemon->stderr_text();
  write_file(delay, "600");

  auto known = net->socket_in_ns(SOCK_DGRAM);
  ASSERT_TRUE(known.has_value()) << known.error().message();
  for (std::uint16_t id = 1; id <= 6; ++id) {
    ASSERT_TRUE(ask_and_await_answer(known->get(), server, id, "known.example"));
  }
  const std::string device = format_mac(net->ns_mac());
  Json known_records;
  // Well inside the slow build's 6 s.
  EXPECT_TRUE(eventually(
      [&] {
        known_records = records_of(port, "known.example.");
        return known_records.size() == 12;
      },
      4s))
      << known_records.size() << " of the 12 records of a known device stored during the build";
  for (const auto& record : known_records) EXPECT_EQ(record["device_mac"], device);

  auto later = socket_from(*net, later_ip);
  ASSERT_TRUE(later.has_value()) << later.error().message();
  ASSERT_TRUE(ask_and_await_answer(later->get(), server, 0x0202, "later.example"));

  Json held;
  ASSERT_TRUE(eventually([&] {
    held = records_of(port, "new.example.");
    return held.size() == 2;
  })) << daemon->stderr_text();
  for (const auto& record : held) EXPECT_EQ(record["device_mac"], device) << record.dump();
  EXPECT_EQ(records_of(port, "later.example.").size(), 0u) << "answered by a build begun before it";

  const auto stop_began = std::chrono::steady_clock::now();
  daemon->send_signal(SIGINT);
  const auto exit = daemon->wait_exit(30s);
  const auto stop_took = std::chrono::steady_clock::now() - stop_began;
  EXPECT_TRUE(exit.exited) << exit.stderr_text;
  EXPECT_EQ(exit.code, 0) << exit.stderr_text;
  // The 2 s wait and the stop's own work; a wait for the hung listing would take 10 s or more.
  EXPECT_LT(stop_took, 8s) << exit.stderr_text;
  const auto saved = stored_records_of(data.path(), "later.example.");
  ASSERT_EQ(saved.size(), 2u) << exit.stderr_text;
  for (const auto& record : saved) EXPECT_EQ(record["device_mac"], "") << record.dump();
}

constexpr const char* kPeriodicSave =
    "[DEBUG marrowtide_pellmoray::monitor::dns] Periodic DNS records flush triggered";

// The periodic save is due at once at the start, whatever the interval: with an hour's
// interval, the only save before the stop is the one right after the start. Its deadline used
// to be taken by the drain's tick in about half of the starts; several starts show it.
TEST(DnsModule, SavesRightAfterTheStartEveryTime) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    TempDir data;
    const std::uint16_t port = free_loopback_port();
    auto daemon = start_with(
        *net, data.path(), port,
        {"--dns-enable-storage", "--dns-flush-interval", "3600", "--log-level", "debug"});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kPeriodicSave, 30s)) << daemon->stderr_text();
    EXPECT_TRUE(eventually([&] {
      return fs::is_regular_file(data.path() / "dns" / "queries.jsonl");
    })) << daemon->stderr_text();
    stop_orderly(*daemon);
  }
}

// With a save every second, N seconds of running give at least N - 1 saves: the drain's tick
// every 10 ms never takes the save's deadline. Watched for ten seconds from the first save.
TEST(DnsModule, SavesEverySecondBesideTheDrain) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();
  TempDir data;
  const std::uint16_t port = free_loopback_port();
  auto daemon =
      start_with(*net, data.path(), port,
                 {"--dns-enable-storage", "--dns-flush-interval", "1", "--log-level", "debug"});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kPeriodicSave, 30s)) << daemon->stderr_text();
  const auto first = std::chrono::steady_clock::now();
  std::string shortfall;
  // Each look compares the saves since the first with the whole seconds since it.
  const bool watched = eventually(
      [&] {
        const auto saves = static_cast<std::int64_t>(daemon->count_lines(kPeriodicSave)) - 1;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - first)
                                 .count();
        if (saves < seconds - 1 && shortfall.empty()) {
          shortfall = std::to_string(saves) + " saves after " + std::to_string(seconds) + " s";
        }
        return seconds >= 10;
      },
      60s);
  ASSERT_TRUE(watched);
  EXPECT_EQ(shortfall, "") << daemon->stderr_text();
  stop_orderly(*daemon);
}

// Queries at 3 per second for five minutes: each is in the store soon after it was sent. The
// drain runs every 10 ms; a drain that stalls until the kernel's quarter-full wakeup lets the
// count fall behind by tens of queries, for seconds. Each wait is bounded at 2 s, far above a
// loaded machine's delays and below such a stall; how fast a query is stored is the drain
// benchmark's figure, not this test's.
TEST(DnsModule, StoresEachQueryWithoutAStallForFiveMinutes) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();
  TempDir data;
  const std::uint16_t port = free_loopback_port();
  auto daemon = start_with(*net, data.path(), port, {});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line("HTTP server listening")) << daemon->stderr_text();

  auto socket = net->socket_in_ns(SOCK_DGRAM);
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  const auto server = address_of(net->host_ip(), 53);
  constexpr std::int64_t kQueries = 900;   // 3 per second for 300 s
  constexpr std::int64_t kCheckEvery = 9;  // every 3 s
  const auto period = std::chrono::milliseconds(1000) / 3;
  const auto began = std::chrono::steady_clock::now();
  for (std::int64_t sent = 1; sent <= kQueries; ++sent) {
    // The sender's own pace: the next query goes at its slot, however long the last check took.
    const auto slot = began + (sent - 1) * period;
    std::this_thread::sleep_until(slot);
    const Bytes query = DnsMessageBuilder()
                            .id(static_cast<std::uint16_t>(sent))
                            .question("pace.example", kDnsA)
                            .bytes();
    ASSERT_EQ(::sendto(socket->get(), query.data(), query.size(), 0,
                       reinterpret_cast<const sockaddr*>(&server), sizeof server),
              static_cast<ssize_t>(query.size()));
    if (sent % kCheckEvery != 0) continue;
    std::optional<std::int64_t> stored;
    ASSERT_TRUE(eventually(
        [&] {
          stored = stored_queries(port);
          return stored == sent;
        },
        2s))
        << "after " << sent << " queries sent, " << (stored ? std::to_string(*stored) : "no")
        << " stored" << daemon->stderr_text();
  }
  stop_orderly(*daemon);
}

}  // namespace mp::test::dns_module_e2e
