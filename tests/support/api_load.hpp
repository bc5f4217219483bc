#pragma once

// Load on the daemon's route families that wait for something of their own (the policy
// engine's lock, the DNS record file), and the time the other routes take to answer meanwhile.
// Shared by an end-to-end test and a benchmark.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace mp::test {

// Writes `count` DNS query records to <data_dir>/dns/queries.jsonl, the file a daemon started
// with --dns-enable-storage loads.
void seed_dns_records(const std::filesystem::path& data_dir, std::size_t count);

// Client threads that repeat one exchange with the daemon until stopped; the destructor stops
// and joins them. A client whose daemon is gone ends.
class LoopingClients {
 public:
  LoopingClients() = default;
  ~LoopingClients();
  LoopingClients(const LoopingClients&) = delete;
  LoopingClients& operator=(const LoopingClients&) = delete;

  // POST /api/dns/persist, or POST /api/traffic/persist.
  void add_dns_persists(std::uint16_t port, std::size_t clients);
  void add_traffic_persists(std::uint16_t port, std::size_t clients);
  // Plan and apply of `devices` rate-limited devices, all clients for one owner: each follows
  // the revision the others move, and a conflict only sends it back to planning.
  void add_policy_applies(std::uint16_t port, std::size_t clients, std::size_t devices);
  void stop();

  // Persists answered 200 and applies committed so far.
  std::size_t persisted() const { return persisted_; }
  std::size_t applied() const { return applied_; }

 private:
  void add_persists(std::uint16_t port, std::size_t clients, const std::string& target);

  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> persisted_ = 0;
  std::atomic<std::size_t> applied_ = 0;
  std::atomic<std::uint64_t> revision_ = 0;
  std::vector<std::thread> threads_;
};

// What one route's requests took.
struct RouteTimes {
  std::string target;
  std::vector<double> ms;  // answered requests, in the order asked
  std::size_t busy = 0;  // refused with 503 "Server is busy" (every permit in use) and asked again
  std::size_t failed = 0;  // other answers than 200, or none
  double median() const;
  double max() const;
};

// GETs each target in turn, again and again, for `duration`. A request the server refuses as
// busy is asked again (and counted); its time is that of the answered one.
std::vector<RouteTimes> time_routes(std::uint16_t port, const std::vector<std::string>& targets,
                                    std::chrono::milliseconds duration);

}  // namespace mp::test
