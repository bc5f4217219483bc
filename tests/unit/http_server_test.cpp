#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/api_router.hpp"
#include "runtime/event_loops.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "support/descriptor_exhaustion.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"
#include "web/connection_permits.hpp"
#include "web/replies.hpp"
#include "web/web_server.hpp"

namespace mp {
namespace {

using testing::error_reply;
using testing::exchange;
using testing::RunningServer;
using testing::TestConnection;
using testing::wire_reply;

const std::string kCapabilitiesBody =
    R"({"status":"success","data":{"product":"marrowtide-pellmoray","version":"0.2.0-test20260928",)"
    R"("interfaceVersion":"1","engine":"marrowtide-native","lineage":"velnor-v0.12.10",)"
    R"("dataPlane":"ebpf-tc","modules":[],"protocolCompatibility":["velnor-http-v0.12"]},)"
    R"("message":null})";
const std::string kCapabilities = wire_reply(200, "OK", "application/json", kCapabilitiesBody);

// A GET of the capabilities whose head, blank line and body add up to `total` bytes.
std::string capabilities_request_of_total(std::size_t total) {
  const std::string head_start = "GET /api/v1/system/capabilities HTTP/1.1\r\nContent-Length: ";
  const std::size_t head_bytes = head_start.size() + 5 + 4;  // five digits and "\r\n\r\n"
  return head_start + std::to_string(total - head_bytes) + "\r\n\r\n" +
         std::string(total - head_bytes, 'b');
}

// Only the head of capabilities_request_of_total: the body is never sent.
std::string capabilities_head_only_of_total(std::size_t total) {
  auto request = capabilities_request_of_total(total);
  return request.substr(0, request.find("\r\n\r\n") + 4);
}

// A GET of the capabilities whose head (before the blank line) is `head_bytes` long.
std::string capabilities_head_of(std::size_t head_bytes) {
  const std::string start = "GET /api/v1/system/capabilities HTTP/1.1\r\nX-Pad: ";
  return start + std::string(head_bytes - start.size(), 'p') + "\r\n\r\n";
}

// A route whose reply is far larger than the loopback socket buffers, so that it is still on
// its way when the server has written it and closes.
RouteGroup large_reply_group(std::size_t body_bytes) {
  RouteGroup group;
  group.prefixes = {"/large"};
  group.routes = {Route{.method = "GET",
                        .path = "/large",
                        .body_required = false,
                        .blocking = false,
                        .handler = [body_bytes](const HttpRequest&) -> Result<HttpResponse> {
                          return json_response(std::string(body_bytes, 'x'));
                        }}};
  return group;
}

TEST(HttpServer, AnswersRawRequestsWithExactReplies) {
  RunningServer server;
  struct Row {
    const char* name;
    std::string request;
    bool close_sending_side;
    std::string reply;
  };
  const std::string capabilities = "GET /api/v1/system/capabilities HTTP/1.1\r\n";
  const std::string not_found = wire_reply(404, "Not Found", "text/plain", "Not Found");
  const std::string bad_length = error_reply(400, "BAD REQUEST", "invalid Content-Length");
  const std::string too_large = error_reply(413, "CONTENT TOO LARGE", "request is too large");
  const std::string head_too_large =
      error_reply(413, "CONTENT TOO LARGE", "request header is too large");
  const std::string no_transfer_encoding =
      error_reply(400, "BAD REQUEST", "transfer encoding is not supported");
  const Row rows[] = {
      {"capabilities", capabilities + "\r\n", false, kCapabilities},
      {"no protocol word", "GET /api/v1/system/capabilities\r\n\r\n", false, kCapabilities},
      {"other method on a system path", "POST /api/v1/system/health HTTP/1.1\r\n\r\n", false,
       error_reply(405, "METHOD NOT ALLOWED", "Method not allowed")},
      {"lower-case method", "get /api/v1/system/capabilities HTTP/1.1\r\n\r\n", false,
       error_reply(405, "METHOD NOT ALLOWED", "Method not allowed")},
      {"trailing slash", "GET /api/v1/system/health/ HTTP/1.1\r\n\r\n", false, not_found},
      {"policy path without its route", "GET /api/v1/policies/plan HTTP/1.1\r\n\r\n", false,
       not_found},
      {"module that is not enabled", "GET /api/traffic/devices HTTP/1.1\r\n\r\n", false, not_found},
      {"query takes no part in routing", "GET /api/v1/system/capabilities?a=1&a=2 HTTP/1.1\r\n\r\n",
       false, kCapabilities},
      {"request line with the method only", "GET\r\n\r\n", false,
       error_reply(400, "BAD REQUEST", "Bad Request")},
      {"binary garbage", std::string("\x01\x02\x03\r\n\r\n", 7), false,
       error_reply(400, "BAD REQUEST", "Bad Request")},
      {"head not valid UTF-8", "GET /\xc3\x28 HTTP/1.1\r\n\r\n", false,
       error_reply(400, "BAD REQUEST", "invalid utf-8 sequence of 1 bytes from index 5")},
      {"empty connection", "", true, error_reply(400, "BAD REQUEST", "empty request")},
      {"half-close before the blank line", capabilities, true, kCapabilities},
      {"half-close after a complete request", capabilities + "\r\n", true, kCapabilities},
      {"half-close before the body", capabilities + "Content-Length: 5\r\n\r\nab", true,
       error_reply(400, "BAD REQUEST", "incomplete request body")},
      {"Content-Length +5", capabilities + "Content-Length: +5\r\n\r\nhello", false, kCapabilities},
      {"Content-Length -5", capabilities + "Content-Length: -5\r\n\r\nhello", false, bad_length},
      {"Content-Length empty", capabilities + "Content-Length:\r\n\r\n", false, bad_length},
      {"Content-Length 5x", capabilities + "Content-Length: 5x\r\n\r\nhello", false, bad_length},
      {"Content-Length 2^64-1", capabilities + "Content-Length: 18446744073709551615\r\n\r\n",
       false, too_large},
      {"Content-Length 2^64", capabilities + "Content-Length: 18446744073709551616\r\n\r\n", false,
       bad_length},
      {"chunked", capabilities + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
       no_transfer_encoding},
      {"identity, chunked", capabilities + "Transfer-Encoding: identity, chunked\r\n\r\n", false,
       no_transfer_encoding},
      {"identity", capabilities + "transfer-encoding: IDENTITY\r\n\r\n", false, kCapabilities},
      {"Content-Length before Transfer-Encoding ends the scan",
       capabilities + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       kCapabilities},
      {"head of exactly 16384 bytes", capabilities_head_of(16384), false, kCapabilities},
      {"head of 16385 bytes", capabilities_head_of(16385), false, head_too_large},
      {"request of exactly 65536 bytes", capabilities_request_of_total(65536), false,
       kCapabilities},
      {"request of 65537 bytes", capabilities_request_of_total(65537), false, too_large},
      {"pipelined bytes after the request",
       capabilities + "\r\nGET /api/v1/system/health HTTP/1.1\r\n\r\n", false, kCapabilities},
      {"request just under the limit with extra bytes in the same read",
       capabilities_request_of_total(65500) + std::string(3000, 'x'), false, kCapabilities},
      {"body bytes without Content-Length are discarded", capabilities + "\r\nhello", false,
       kCapabilities},
      {"request of 65537 announced is refused before its body arrives",
       capabilities_head_only_of_total(65537), false, too_large},
      {"request of 65536 announced waits for its body, then the peer gives up",
       capabilities_head_only_of_total(65536), true,
       error_reply(400, "BAD REQUEST", "incomplete request body")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(exchange(server.port(), row.request, row.close_sending_side), row.reply);
  }
}

// The query reaches the handlers raw; the request's debug line shows the pairs the parser kept.
TEST(HttpServer, KeepsQueryPairsRaw) {
  RunningServer server;
  struct Row {
    const char* name;
    std::string target;
    std::string logged;
  };
  const Row rows[] = {
      {"duplicate key keeps its last value, piece without = ignored", "/q1?a=1&b&a=2",
       "GET /q1 | params: a=2"},
      {"value split at the first =", "/q2?a=b=c", "GET /q2 | params: a=b=c"},
      {"no percent-decoding, no plus translation", "/q3?k=%41+b&%62=1",
       "GET /q3 | params: %62=1&k=%41+b"},
      {"empty key and empty value", "/q4?=v&k=", "GET /q4 | params: =v&k="},
      {"only pieces without =", "/q5?a&b", "GET /q5"},
      {"empty query", "/q6?", "GET /q6"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture capture(spdlog::level::debug);
    EXPECT_EQ(exchange(server.port(), "GET " + row.target + " HTTP/1.1\r\n\r\n", false),
              wire_reply(404, "Not Found", "text/plain", "Not Found"));
    const std::regex request_line(
        R"(\[DEBUG *marrowtide_pellmoray::web\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (GET .*))");
    std::vector<std::string> logged;
    for (const auto& line : capture.lines()) {
      std::smatch match;
      if (std::regex_match(line, match, request_line)) logged.push_back(match[1]);
    }
    EXPECT_EQ(logged, std::vector<std::string>{row.logged});
  }
}

TEST(HttpServer, HealthWithoutPolicyEngineOrTrafficModule) {
  RunningServer server;
  const auto reply = exchange(server.port(), "GET /api/v1/system/health HTTP/1.1\r\n\r\n", false);
  const auto body_start = reply.find("\r\n\r\n");
  ASSERT_NE(body_start, std::string::npos);
  const auto head = reply.substr(0, body_start);
  const auto body = reply.substr(body_start + 4);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()));
  const auto json = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json["data"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "state", "pid", "uptimeSeconds", "residentMemoryKib", "dataPlane",
                      "policyInterfaceVersion", "maxDevicePolicies", "maxHttpConnections",
                      "dnsStorageDefault", "trafficStorageDefault", "reasons"}));
  const auto& data = json["data"];
  EXPECT_EQ(json["status"], "success");
  EXPECT_TRUE(json["message"].is_null());
  EXPECT_EQ(data["state"], "healthy");
  EXPECT_EQ(data["pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(data["residentMemoryKib"].is_number_unsigned());
  EXPECT_EQ(data["dataPlane"], "disabled");
  EXPECT_EQ(data["policyInterfaceVersion"], "1");
  EXPECT_EQ(data["maxDevicePolicies"], 1024);
  EXPECT_EQ(data["maxHttpConnections"], 32);
  EXPECT_EQ(data["dnsStorageDefault"], false);
  EXPECT_EQ(data["trafficStorageDefault"], false);
  EXPECT_EQ(data["reasons"], nlohmann::ordered_json::array());
}

TEST(HttpServer, ThirtyThirdConnectionIsBusyUntilOneFinishes) {
  // One loop: its one acceptor takes connections in the order they were made.
  RunningServer server({}, 1);
  // Each of these holds a permit while the server waits for its request, so the next one is
  // the 33rd.
  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 32; ++i) held.push_back(std::make_unique<TestConnection>(server.port()));
  EXPECT_EQ(exchange(server.port(), "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n", false),
            error_reply(503, "SERVICE UNAVAILABLE", "Server is busy"));

  held.front()->send("GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n");
  EXPECT_EQ(held.front()->read_until_closed(), kCapabilities);
  held.erase(held.begin());
  // The permit comes back once that connection is fully closed.
  std::string reply;
  EXPECT_TRUE(test::eventually([&] {
    reply = exchange(server.port(), "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n", false);
    return reply == kCapabilities;
  }));
  EXPECT_EQ(reply, kCapabilities);
}

// The permit is given back once the reply is written: the wait for the peer's close that
// follows holds none, so clients that reconnect at once are never told the server is busy.
TEST(HttpServer, SixteenClientsReconnectingInALoopAreNeverBusy) {
  RunningServer server;
  const std::string request = "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n";
  std::vector<int> unexpected(16, 0);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < unexpected.size(); ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 150; ++i) {
        if (exchange(server.port(), request, false) != kCapabilities) ++unexpected[c];
      }
    });
  }
  for (auto& client : clients) client.join();
  for (std::size_t c = 0; c < unexpected.size(); ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(unexpected[c], 0);
  }
}

// A handler held until the test lets it go, on a lane of `threads` threads: by default one for
// every permit, so that every request that holds a permit is waiting inside it; with one, the
// requests after the first wait for their turn in the lane's queue. `arrived` counts the
// requests routed to it, `entered` those whose handler began.
struct HeldHandler {
  explicit HeldHandler(std::size_t threads = kMaxHttpConnections)
      : lane(std::make_shared<BlockingPool>(threads)) {}

  std::shared_ptr<BlockingPool> lane;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::atomic<int>> arrived = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);

  // Lets every handler end, now and from now on.
  void open() {
    if (std::exchange(opened_, true)) return;
    release.set_value();
  }
  // Lets every handler end and waits for them, while the server that awaits them still runs;
  // work still queued is dropped.
  void let_go() {
    if (std::exchange(done_, true)) return;
    open();
    lane->drain();
  }
  // Returns once the lane has taken from its queue every job queued before the call, to run it
  // or to pass it over (for a lane of one thread).
  void wait_for_queue_to_pass() const {
    std::promise<void> passed;
    asio::post(lane->executor(), [&passed] { passed.set_value(); });
    passed.get_future().wait();
  }
  RouteGroup group() const {
    RouteGroup group;
    group.prefixes = {"/held"};
    group.routes = {
        Route{.method = "GET",
              .path = "/held",
              .blocking = true,
              .handler = [entered = entered,
                          released = released](const HttpRequest&) -> Result<HttpResponse> {
                ++*entered;
                released.wait();
                return json_response("{}");
              },
              .quick = [arrived = arrived](const HttpRequest&) -> std::optional<HttpResponse> {
                ++*arrived;
                return std::nullopt;
              },
              .lane = lane}};
    return group;
  }

 private:
  bool opened_ = false;
  bool done_ = false;
};

// A client that hangs up while its request waits for its handler gives its permit back at once:
// a server whose every permit went to such requests still serves. The handler's reply is still
// written, so a client that only ended its sending side (it may still read) gets it.
TEST(HttpServer, AClientThatHangsUpWhileItsRequestWaitsGivesItsPermitBack) {
  struct Row {
    const char* name;
    void (*hang_up)(std::unique_ptr<TestConnection>&);
    bool reads_reply;
  };
  const Row rows[] = {
      {"closed", [](std::unique_ptr<TestConnection>& c) { c.reset(); }, false},
      {"reset", [](std::unique_ptr<TestConnection>& c) { c->reset(); }, false},
      {"sending side ended", [](std::unique_ptr<TestConnection>& c) { c->close_sending_side(); },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeldHandler held;
    RunningServer server({{"held", held.group()}});
    const std::unique_ptr<HeldHandler, void (*)(HeldHandler*)> let_go_first(
        &held, [](HeldHandler* h) { h->let_go(); });
    std::vector<std::unique_ptr<TestConnection>> clients;
    for (int i = 0; i < kMaxHttpConnections; ++i) {
      clients.push_back(std::make_unique<TestConnection>(server.port()));
      clients.back()->send("GET /held HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(test::eventually([&] { return *held.entered == kMaxHttpConnections; }));
    for (auto& client : clients) row.hang_up(client);

    std::string reply;
    EXPECT_TRUE(test::eventually(
        [&] {
          reply =
              exchange(server.port(), "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n", false);
          return reply.starts_with("HTTP/1.1 200 OK\r\n");
        },
        std::chrono::seconds(10)))
        << reply;

    held.let_go();
    if (row.reads_reply) {
      for (auto& client : clients) {
        EXPECT_EQ(client->read_until_closed(), wire_reply(200, "OK", "application/json", "{}"));
      }
    }
  }
}

// The descriptors this process has open (sockets of both ends of the tests' connections among
// them).
std::size_t descriptors_open_here() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A client that goes (closes or resets) while its request still waits for its turn on a lane
// takes the request with it: the request is never run and holds neither a permit nor a slot of
// the departed, so however many clients come and go, the server still serves. A client that only
// ended its sending side still waits for its reply and gets it.
TEST(HttpServer, RequestsWhoseClientsWentBeforeTheirTurnAreNotRunAndHoldNothing) {
  struct Row {
    const char* name;
    void (*go)(std::unique_ptr<TestConnection>&);
  };
  const Row rows[] = {
      {"closed", [](std::unique_ptr<TestConnection>& c) { c.reset(); }},
      {"reset", [](std::unique_ptr<TestConnection>& c) { c->reset(); }},
  };
  const std::string request = "GET /held HTTP/1.1\r\n\r\n";
  // Past the permits and every slot for departed clients together.
  constexpr int kGone = 200;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeldHandler held(1);
    RunningServer server({{"held", held.group()}});
    const std::unique_ptr<HeldHandler, void (*)(HeldHandler*)> let_go_first(
        &held, [](HeldHandler* h) { h->let_go(); });
    TestConnection running(server.port());
    running.send(request);
    ASSERT_TRUE(test::eventually([&] { return *held.entered == 1; }));
    TestConnection half_closed(server.port());
    half_closed.send(request);
    half_closed.close_sending_side();
    ASSERT_TRUE(test::eventually([&] { return *held.arrived == 2; }));
    const auto descriptors_before = descriptors_open_here();

    int busy = 0;
    for (int i = 0; i < kGone; ++i) {
      auto client = std::make_unique<TestConnection>(server.port());
      client->send(request);
      const int routed = 2 + i + 1 - busy;
      ASSERT_TRUE(
          test::eventually([&] { return *held.arrived == routed || client->input_within(0); }));
      if (*held.arrived < routed) ++busy;
      row.go(client);
    }
    EXPECT_EQ(busy, 0) << "clients told the server was busy";

    std::string reply;
    EXPECT_TRUE(test::eventually(
        [&] {
          reply =
              exchange(server.port(), "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n", false);
          return reply.starts_with("HTTP/1.1 200 OK\r\n");
        },
        std::chrono::seconds(10)))
        << reply;
    // The server has seen every client go (it closed their connections) before the lane moves.
    EXPECT_TRUE(test::eventually([&] { return descriptors_open_here() <= descriptors_before; },
                                 std::chrono::seconds(10)))
        << descriptors_open_here() - descriptors_before << " descriptors more than before";

    held.open();
    const auto answer = wire_reply(200, "OK", "application/json", "{}");
    EXPECT_EQ(running.read_until_closed(), answer);
    EXPECT_EQ(half_closed.read_until_closed(), answer);
    held.wait_for_queue_to_pass();
    EXPECT_EQ(*held.entered, 2) << "requests of clients that had gone were run";
  }
}

// At the stop, a request whose work still waits on its lane behind other work is answered at once
// with 503 "Server is shutting down", and that work never runs; the request whose work is under
// way keeps its reply, which it gets when the work ends.
TEST(HttpServer, RequestsWaitingOnALaneAtTheStopAreToldTheServerIsShuttingDown) {
  HeldHandler held(1);
  RunningServer server({{"held", held.group()}});
  const std::unique_ptr<HeldHandler, void (*)(HeldHandler*)> let_go_first(
      &held, [](HeldHandler* h) { h->let_go(); });
  const std::string request = "GET /held HTTP/1.1\r\n\r\n";
  TestConnection running(server.port());
  running.send(request);
  ASSERT_TRUE(test::eventually([&] { return *held.entered == 1; }));
  std::vector<std::unique_ptr<TestConnection>> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(std::make_unique<TestConnection>(server.port()));
    queued.back()->send(request);
  }
  ASSERT_TRUE(test::eventually([&] { return *held.arrived == 3; }));

  server.stop();
  // While the running work still holds the lane.
  for (const auto& client : queued) {
    EXPECT_EQ(client->read_until_closed(10),
              error_reply(503, "SERVICE UNAVAILABLE", "Server is shutting down"));
  }
  EXPECT_FALSE(running.input_within(0));
  held.open();
  EXPECT_EQ(running.read_until_closed(), wire_reply(200, "OK", "application/json", "{}"));
  held.wait_for_queue_to_pass();
  EXPECT_EQ(*held.entered, 1) << "work the stop found waiting was run";
}

// Work that a lane drops at the stop keeps nothing alive: the dropped job held the connection
// waiting for it, whose state holds the router, which holds the lane, which holds the job, and
// none of them ever went (the sanitizer pass reports such a loop as a leak at exit).
TEST(HttpServer, WorkItsLaneDropsAtTheStopKeepsNothingAlive) {
  std::weak_ptr<BlockingPool> lane_left;
  {
    HeldHandler held(1);
    lane_left = held.lane;
    RunningServer server({{"held", held.group()}});
    TestConnection running(server.port());
    running.send("GET /held HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(test::eventually([&] { return *held.entered == 1; }));
    TestConnection queued(server.port());
    queued.send("GET /held HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(test::eventually([&] { return *held.arrived == 2; }));
    server.stop();
    // The running work ends, the queued is dropped, as the daemon's drain does.
    held.let_go();
  }
  EXPECT_TRUE(lane_left.expired()) << "the dropped work keeps its lane alive";
}

TEST(HttpServer, ClientThatReadsTheReplyAndNeverClosesHoldsNoPermit) {
  RunningServer server;
  const std::string request = "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n";
  // Each has its whole reply (the server ended its sending side) and keeps the connection open,
  // so the server is still waiting for it to close.
  std::vector<std::unique_ptr<TestConnection>> lingering;
  for (int i = 0; i < 32; ++i) {
    lingering.push_back(std::make_unique<TestConnection>(server.port()));
    lingering.back()->send(request);
    ASSERT_EQ(lingering.back()->read_until_closed(), kCapabilities);
  }
  EXPECT_EQ(exchange(server.port(), request, false), kCapabilities);
}

// A reply that the client never reads is given up after the write deadline: the connection is
// closed with the reply cut short and its permit comes back.
TEST(HttpServer, ReplyNotReadIsCutOffAtTheWriteDeadline) {
  // Far more than the loopback socket buffers of both ends hold.
  const std::size_t body_bytes = 32 * 1024 * 1024;
  test::LogCapture log(spdlog::level::err);
  RunningServer server({{"large", large_reply_group(body_bytes)}});
  TestConnection reader(server.port());
  reader.send("GET /large HTTP/1.1\r\n\r\n");
  const std::string timed_out =
      "[ERROR marrowtide_pellmoray::web] Error handling connection: writing the response timed out";
  EXPECT_TRUE(test::eventually([&] {
    const auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), timed_out) != lines.end();
  }));
  // What was buffered before the deadline arrives, then the end of the stream.
  const auto received = reader.read_until_closed();
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(received.size(), body_bytes);
  EXPECT_EQ(exchange(server.port(), "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n", false)
                .substr(0, 17),
            "HTTP/1.1 200 OK\r\n");
}

// A peer that resets its connection at once leaves the server a reply it cannot send: the
// failure is logged with the system's text, and the server goes on serving.
TEST(HttpServer, ReplyToAResetConnectionFailsWithTheSystemsText) {
  test::LogCapture log(spdlog::level::err);
  RunningServer server;
  TestConnection connection(server.port());
  connection.reset();
  const std::regex failed(
      R"(\[ERROR marrowtide_pellmoray::web\] Error handling connection: .+ \(os error \d+\))");
  EXPECT_TRUE(test::eventually([&] {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return std::regex_match(line, failed); });
  }));
  EXPECT_EQ(exchange(server.port(), "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n", false),
            kCapabilities);
}

TEST(HttpServer, SilentClientGetsRequestTimeout) {
  RunningServer server;
  TestConnection connection(server.port());
  EXPECT_EQ(connection.read_until_closed(), error_reply(408, "REQUEST TIMEOUT", "Request timeout"));
}

// The read deadline bounds the whole request, not each read: a client that keeps sending a
// head that never ends still gets the timeout reply.
TEST(HttpServer, TricklingClientGetsRequestTimeout) {
  RunningServer server;
  TestConnection connection(server.port());
  connection.send("GET /api/v1/system/capabilities HTTP/1.1\r\n");
  std::atomic<bool> replied{false};
  std::thread trickle([&] {
    while (!replied) {
      connection.send("X-Pad: p\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto reply = connection.read_until_closed();
  replied = true;
  trickle.join();
  EXPECT_EQ(reply, error_reply(408, "REQUEST TIMEOUT", "Request timeout"));
}

// Bytes the peer sent after its request are still unread when the reply is out: closing then
// would reset the connection and cut off the part of the reply still on its way, so the
// server drains them first. A peer that sent nothing more gets its whole reply as well.
TEST(HttpServer, WholeLargeReplyArrivesWhateverThePeerSentAfterItsRequest) {
  const std::size_t body_bytes = 4 * 1024 * 1024;
  RunningServer server({{"large", large_reply_group(body_bytes)}});
  const std::string expected =
      wire_reply(200, "OK", "application/json", std::string(body_bytes, 'x'));
  struct Row {
    const char* name;
    std::string after_request;
    bool close_sending_side;
  };
  const Row rows[] = {
      {"nothing more", "", false},
      {"nothing more, then a half-close", "", true},
      {"more bytes than one read takes", std::string(20000, 'e'), false},
      {"more bytes, then a half-close", std::string(20000, 'e'), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply = exchange(server.port(), "GET /large HTTP/1.1\r\n\r\n" + row.after_request,
                                row.close_sending_side);
    EXPECT_EQ(reply.size(), expected.size());
    EXPECT_TRUE(reply == expected);
  }
}

// A peer that has its reply and never closes is let go: once the server's socket is closed,
// the next bytes the peer sends are answered with a reset, which moves the peer's end to
// TCP_CLOSE; while the server still reads (drains), the peer's end stays in TCP_CLOSE_WAIT.
// With nothing unread the server closes at once; with unread bytes it drains within a bound.
TEST(HttpServer, PeerThatNeverClosesIsLetGo) {
  RunningServer server;
  struct Row {
    const char* name;
    std::string after_request;
  };
  const Row rows[] = {
      {"nothing unread", ""},
      {"unread bytes after the request", std::string(20000, 'e')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestConnection connection(server.port());
    connection.send("GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n" + row.after_request);
    ASSERT_EQ(connection.read_until_closed(), kCapabilities);
    EXPECT_TRUE(test::eventually([&] {
      connection.send("x");
      return connection.tcp_state() == TCP_CLOSE;
    }));
  }
}

// The deadlines of all connections are watched together: a drain that must end within its
// short bound (1 s) ends within it even while another connection's longer read limit (5 s),
// filed earlier, still runs. Had the drain waited for the watch's next expiry, it would have
// ended together with the silent connection's limit, whose reply then follows at once.
TEST(HttpServer, ShortDrainEndsWhileAnEarlierConnectionsReadLimitRuns) {
  RunningServer server;
  TestConnection silent(server.port());
  // The server has filed the silent connection's read limit once it has accepted it.
  ASSERT_EQ(exchange(server.port(), "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n", false),
            kCapabilities);
  TestConnection draining(server.port());
  draining.send("GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n" + std::string(20000, 'e'));
  ASSERT_EQ(draining.read_until_closed(), kCapabilities);
  // The server has closed (ending the drain) once our next bytes are answered with a reset.
  ASSERT_TRUE(test::eventually([&] {
    draining.send("x");
    return draining.tcp_state() == TCP_CLOSE;
  }));
  EXPECT_FALSE(silent.input_within(1000));
  EXPECT_EQ(silent.read_until_closed(), error_reply(408, "REQUEST TIMEOUT", "Request timeout"));
}

// Connections waiting in the accept queues of the loopback listeners on `port`, as the kernel
// reports them (the receive queue of a listening socket is its accept queue).
std::size_t connections_waiting_for_accept(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t waiting = 0;
  const auto local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address != local || state != "0A") continue;  // 0A: listening
    waiting += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return waiting;
}

// Four loops take connections in whatever order the kernel hands them out, but the permits are
// counted over all of them: once 32 connections hold one, every further connection is busy
// whichever loop accepts it, and none of the 32 was turned away.
TEST(HttpServer, PermitsAreSharedByEveryLoop) {
  RunningServer server({}, 4);
  const std::string request = "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n";
  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 32; ++i) held.push_back(std::make_unique<TestConnection>(server.port()));
  // Each is in a loop's accept queue once its connect returned: when the queues are empty,
  // every one of them has been accepted and holds a permit.
  ASSERT_TRUE(test::eventually([&] { return connections_waiting_for_accept(server.port()) == 0; }));
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(exchange(server.port(), request, false),
              error_reply(503, "SERVICE UNAVAILABLE", "Server is busy"));
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    held[i]->send(request);
    EXPECT_EQ(held[i]->read_until_closed(), kCapabilities);
  }
}

// Each loop has an acceptor of its own: the kernel spreads connections over all of them, and
// each is served on a loop's thread.
TEST(HttpServer, EveryLoopServesConnections) {
  std::mutex mutex;
  std::set<std::thread::id> serving;
  RouteGroup probe;
  probe.prefixes = {"/thread"};
  probe.routes = {Route{.method = "GET",
                        .path = "/thread",
                        .body_required = false,
                        .blocking = false,
                        .handler = [&](const HttpRequest&) -> Result<HttpResponse> {
                          const std::lock_guard lock(mutex);
                          serving.insert(std::this_thread::get_id());
                          return json_response("{}");
                        }}};
  RunningServer server({{"probe", probe}}, 4);
  const auto loops = server.loop_threads();
  const std::set<std::thread::id> every_loop(loops.begin(), loops.end());
  ASSERT_EQ(every_loop.size(), 4u);
  const auto served_by_every_loop = [&] {
    const std::lock_guard lock(mutex);
    return serving == every_loop;
  };
  std::vector<int> unexpected(8, 0);
  EXPECT_TRUE(test::eventually([&] {
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < unexpected.size(); ++c) {
      clients.emplace_back([&, c] {
        const auto reply = exchange(server.port(), "GET /thread HTTP/1.1\r\n\r\n", false);
        if (reply != wire_reply(200, "OK", "application/json", "{}")) ++unexpected[c];
      });
    }
    for (auto& client : clients) client.join();
    return served_by_every_loop();
  }));
  for (std::size_t c = 0; c < unexpected.size(); ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(unexpected[c], 0);
  }
  const std::lock_guard lock(mutex);
  EXPECT_EQ(serving, every_loop);
}

// The stop closes the acceptor of every loop (a connection then finds nothing listening) and
// the server returns once all of them are closed, saying so once.
TEST(HttpServer, StopClosesEveryLoopsAcceptor) {
  test::LogCapture capture(spdlog::level::info);
  EventLoops loops(4);
  ShutdownNotifier notifier(loops.executor(0));
  auto router =
      build_api_router({}, std::chrono::steady_clock::now(), std::make_shared<BlockingPool>(1));
  auto listeners = bind_web_listeners(loops.executors(), 0);
  ASSERT_TRUE(listeners.has_value()) << listeners.error().message();
  const auto port = listeners->port;
  auto served = asio::co_spawn(loops.executor(0),
                               serve_web_listeners(std::move(*listeners), {router}, notifier),
                               asio::use_future);
  EXPECT_EQ(exchange(port, "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n", false),
            kCapabilities);

  notifier.notify();
  ASSERT_TRUE(test::eventually(
      [&] { return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_THROW(TestConnection refused(port), std::runtime_error);
  const auto lines = capture.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[INFO  marrowtide_pellmoray::web] Web server received shutdown signal, "
                       "stopping..."),
            1);
}

// A plain listener that holds a port, as another program's would.
class PlainListener {
 public:
  PlainListener() {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_{context_};
};

// A server on a port that is in use fails to bind, also when the port is held by another
// server of this process with acceptors that share their port among themselves (as a second
// daemon of the same user would meet the first): it never joins them.
TEST(HttpServer, PortAlreadyTakenIsAnError) {
  struct Case {
    const char* name;
    std::size_t first_loops;  // 0: the port is held by a plain listener
  };
  for (const Case& c : {Case{"another program's listener", 0}, Case{"a server on one loop", 1},
                        Case{"a server on four loops", 4}}) {
    SCOPED_TRACE(c.name);
    EventLoops loops(4);
    PlainListener plain;
    std::optional<WebListeners> first;
    std::uint16_t port = plain.port();
    if (c.first_loops > 0) {
      const auto all = loops.executors();
      auto bound = bind_web_listeners({all.begin(), all.begin() + c.first_loops}, 0);
      ASSERT_TRUE(bound.has_value()) << bound.error().message();
      first = std::move(*bound);
      port = first->port;
    }
    const auto second = bind_web_listeners(loops.executors(), port);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");
  }
}

// Out of descriptors, a waiting connection cannot be accepted: the server pauses between the
// failing attempts instead of spinning (a spinning loop logs thousands of failures in the time
// a paused one logs a handful), and serves that connection once descriptors are back.
TEST(HttpServer, AcceptFailuresPauseAndServingResumesWhenDescriptorsReturn) {
  test::LogCapture capture(spdlog::level::err);
  // One loop: the one spare descriptor must go to the test's connection, and each loop's
  // pause and retry are the same.
  RunningServer server({}, 1);
  const auto failures = [&] {
    const auto lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Failed to accept connection: ") != std::string::npos;
    });
  };

  test::DescriptorExhaustion exhaustion;
  ASSERT_TRUE(exhaustion.exhausted());
  exhaustion.spare_one();
  const auto started = std::chrono::steady_clock::now();
  TestConnection waiting(server.port());
  ASSERT_TRUE(test::eventually([&] { return failures() >= 3; }));
  const auto seen = failures();
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  // One failure per 50 ms pause; five times that rate is still far from a spin.
  EXPECT_LE(seen, elapsed_ms / 10 + 5) << seen << " failures in " << elapsed_ms << " ms";

  exhaustion.release();
  waiting.send("GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n");
  EXPECT_EQ(waiting.read_until_closed(), kCapabilities);
  EXPECT_EQ(exchange(server.port(), "GET /api/v1/system/capabilities HTTP/1.1\r\n\r\n", false),
            kCapabilities);
  const auto lines = capture.lines();
  const auto failure = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Failed to accept connection: ") != std::string::npos;
  });
  ASSERT_NE(failure, lines.end());
  EXPECT_EQ(*failure,
            "[ERROR marrowtide_pellmoray::web] Failed to accept connection: Too many open files "
            "(os error 24)");
}

}  // namespace
}  // namespace mp
