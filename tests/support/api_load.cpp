/*
 * Drives the daemon's HTTP API from test threads. ask sends one raw HTTP/1.1 request and reads
 * back status and body. LoopingClients runs threads that repeat persist or plan-and-apply
 * exchanges until stopped, sharing a stop flag, success counters and the last policy revision
 * seen, all atomics. time_routes measures other GET routes meanwhile, and seed_dns_records writes
 * synthetic query records before a daemon starts.
 */
#include "support/api_load.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modules/dns/capture_time.hpp"
#include "modules/dns/dns_file.hpp"
#include "support/http_test_client.hpp"

namespace mp::test {
namespace {

using Json = nlohmann::ordered_json;

struct Answer {
  int status = 0;
  std::string body;
};

// The status is read from characters 9 to 11 of the reply, as in "HTTP/1.1 200 OK"; a reply of 12
// bytes or fewer leaves it 0. The body is whatever follows the first blank line.
Answer ask(std::uint16_t port, const std::string& method, const std::string& target,
           const std::string& body = {}) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n", method, target);
  if (method != "GET") request += fmt::format("Content-Length: {}\r\n", body.size());
  request += "\r\n" + body;
  const auto reply = testing::exchange(port, request, false);
  Answer out;
  if (reply.size() > 12) out.status = std::stoi(reply.substr(9, 3));
  if (const auto at = reply.find("\r\n\r\n"); at != std::string::npos)
    out.body = reply.substr(at + 4);
  return out;
}

// Only a 503 whose body carries the busy message counts; any other 503 is an ordinary failure to
// time_routes.
bool server_busy(const Answer& answer) {
  return answer.status == 503 && answer.body.find("Server is busy") != std::string::npos;
}

// A mutation request in the array form of its record, each policy as
// [device, rate limit, quota]: 1,024 devices then fit in a 64 KiB request.
std::string compact_mutation(std::uint64_t revision, const std::string& key, std::size_t devices,
                             std::uint64_t upload) {
  // Device n gets the MAC built from its high and low byte, so n = 258 gives 02:00:00:00:01:02;
  // numbering starts at 1.
  Json policies = Json::array();
  for (std::size_t n = 1; n <= devices; ++n) {
    policies.push_back(Json::array(
        {Json::array({"mac", fmt::format("02:00:00:00:{:02x}:{:02x}", n >> 8, n & 0xFF)}),
         Json::array({true, upload, 0}), nullptr}));
  }
  return Json::array({revision, key, Json::array({"lanes", "load"}), std::move(policies)}).dump();
}

// The revision a conflict names: "... current revision is N".
std::uint64_t current_revision_of(const std::string& body, std::uint64_t otherwise) {
  // A body that is not JSON, or a message lacking the phrase or a space, keeps the caller's
  // revision. Otherwise the text after the last space is parsed, and std::stoull throws if it is
  // no number, which ends that looping client.
  const auto reply = Json::parse(body, nullptr, false);
  if (reply.is_discarded()) return otherwise;
  const auto message = reply.value("/error/message"_json_pointer, std::string());
  const auto at = message.rfind(' ');
  if (message.find("current revision is") == std::string::npos || at == std::string::npos) {
    return otherwise;
  }
  return std::stoull(message.substr(at + 1));
}

// Runs `round` until the stop; an exception (the daemon is gone) ends the client.
template <typename F>
std::thread looping(const std::atomic<bool>& stop, F round) {
  // The stop flag is captured by reference and must outlive the thread; LoopingClients owns both
  // and joins in stop. Any std::exception, a failed JSON parse included, ends the loop quietly.
  return std::thread([&stop, round = std::move(round)]() mutable {
    try {
      while (!stop) round();
    } catch (const std::exception&) {
    }
  });
}

}  // namespace

void seed_dns_records(const std::filesystem::path& data_dir, std::size_t count) {
  std::filesystem::create_directories(dns_storage_dir(data_dir.string()));
  std::ofstream file(dns_records_path(data_dir.string()), std::ios::binary | std::ios::trunc);
  const std::int64_t epoch = read_monotonic_epoch_ns();
  for (std::size_t i = 0; i < count; ++i) {
    DnsQueryRecord record;
    record.timestamp = static_cast<std::int64_t>(i) * 1'000'000;
    record.domain = fmt::format("host-{}.example.com.", i % 500);
    record.query_type = "A";
    record.source_ip = fmt::format("192.168.1.{}", 2 + i % 200);
    record.destination_ip = "192.168.1.1";
    record.source_port = static_cast<std::uint16_t>(40000 + i % 20000);
    record.destination_port = 53;
    record.transaction_id = static_cast<std::uint16_t>(i);
    file << dns_record_line(record, epoch) << '\n';
  }
  if (!file.flush()) throw std::runtime_error("cannot seed the DNS record file");
}

LoopingClients::~LoopingClients() {
  stop();
}

// A thread in the middle of an exchange finishes it before its join returns. Clearing the list
// makes a second call, such as the destructor's, do nothing, but the flag stays set, so clients
// added afterwards stop at once.
void LoopingClients::stop() {
  stop_ = true;
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void LoopingClients::add_persists(std::uint16_t port, std::size_t clients,
                                  const std::string& target) {
  for (std::size_t i = 0; i < clients; ++i) {
    // Captures this, so the counters must outlive the threads, which the destructor's stop
    // provides.
    threads_.push_back(looping(stop_, [this, port, target] {
      if (ask(port, "POST", target).status == 200) ++persisted_;
    }));
  }
}

void LoopingClients::add_dns_persists(std::uint16_t port, std::size_t clients) {
  add_persists(port, clients, "/api/dns/persist");
}

void LoopingClients::add_traffic_persists(std::uint16_t port, std::size_t clients) {
  add_persists(port, clients, "/api/traffic/persist");
}

void LoopingClients::add_policy_applies(std::uint16_t port, std::size_t clients,
                                        std::size_t devices) {
  for (std::size_t client = 0; client < clients; ++client) {
    threads_.push_back(
        looping(stop_, [this, port, client, devices, round = std::uint64_t{0}]() mutable {
          // Each round gets a unique key such as load-3-17 for client 3 and an upload of 8000 + 8
          // * (round mod 100), so round 17 asks 8136.
          ++round;
          std::uint64_t revision = revision_;
          const auto request = compact_mutation(revision, fmt::format("load-{}-{}", client, round),
                                                devices, 8000 + 8 * (round % 100));
          const auto plan = ask(port, "POST", "/api/v1/policies/plan", request);
          // A refused plan takes the revision a conflict names, or keeps its own when none is
          // named, and the next round plans again.
          if (plan.status != 200) {
            revision_ = current_revision_of(plan.body, revision);
            return;
          }
          // The plan goes back without its changes, which apply does not compare: with 1,024 of
          // them the body would pass the request limit.
          auto planned = Json::parse(plan.body)["data"];
          planned["changes"] = Json::array();
          const auto body = fmt::format(R"({{"plan":{},"request":{}}})", planned.dump(), request);
          const auto applied = ask(port, "POST", "/api/v1/policies/apply", body);
          if (applied.status == 200) {
            ++applied_;
            // The committed revision becomes the one every client plans from next.
            revision_ = Json::parse(applied.body)["data"]["revision"].get<std::uint64_t>();
          }
        }));
  }
}

// Upper median without interpolation: of four sorted times, index 2, the third, is returned.
double RouteTimes::median() const {
  if (ms.empty()) return 0;
  auto sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

double RouteTimes::max() const {
  return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

std::vector<RouteTimes> time_routes(std::uint16_t port, const std::vector<std::string>& targets,
                                    std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  std::vector<RouteTimes> times;
  for (const auto& target : targets) times.push_back(RouteTimes{target, {}, 0, 0});
  const auto end = Clock::now() + duration;
  // Routes are visited in turn so each gets a share of the duration. A busy refusal retries the
  // same route at once without recording a time, and the clock restarts at each attempt; a
  // failure, including a thrown exchange, moves on.
  while (Clock::now() < end) {
    for (auto& route : times) {
      while (Clock::now() < end) {
        const auto asked = Clock::now();
        Answer answer;
        try {
          answer = ask(port, "GET", route.target);
        } catch (const std::exception&) {
          answer.status = 0;
        }
        if (server_busy(answer)) {
          ++route.busy;
          continue;
        }
        if (answer.status != 200) {
          ++route.failed;
          break;
        }
        route.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        break;
      }
    }
  }
  return times;
}

}  // namespace mp::test
