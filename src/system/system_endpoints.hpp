#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

struct HealthVerdict;

// What the system endpoints report on, fixed once the modules are built.
struct SystemState {
  // The names of the modules that run ("traffic", "dns", "connection"), in any order.
  std::vector<std::string> modules;
  // Taken once the modules are built; health counts uptime from it.
  std::chrono::steady_clock::time_point started_at;
  // The policy engine's verdict when the daemon has an engine (it takes the engine's lock and
  // reads the kernel maps back, so health then runs on the blocking lane).
  std::function<HealthVerdict()> policy_health;
  // Why the classifiers are not on the LAN interface (it was deleted), none while they are.
  std::function<std::optional<std::string>()> interface_problem;
  // Why the modules degrade the daemon now (the traffic module's full counter table), in
  // module order; empty while they are well.
  std::function<std::vector<std::string>()> module_problems;
};

// The health verdict: "state", "dataPlane" and "reasons" of the health reply.
struct HealthVerdict {
  std::string state;
  std::string data_plane;
  std::vector<std::string> reasons;
};

// The verdict when the daemon runs without a policy engine: degraded while the traffic module
// is there (its engine is not open), healthy with the data plane disabled otherwise.
HealthVerdict health_without_policy_engine(const std::vector<std::string>& modules);

// The verdict with the interface's problem added: the state is at least degraded, the data plane
// unavailable, and the problem is the last reason.
HealthVerdict with_interface_problem(HealthVerdict verdict, std::optional<std::string> problem);

// The verdict with the modules' problems added: the state is at least degraded and the problems
// are the last reasons; the data plane's state stays, since it still classifies.
HealthVerdict with_module_problems(HealthVerdict verdict, std::vector<std::string> problems);

// The number on the first "VmRSS:" line of /proc/self/status text, in kibibytes.
std::optional<std::uint64_t> parse_resident_memory_kib(std::string_view status_text);

// GET /api/v1/system/health.
Result<HttpResponse> handle_system_health(const SystemState& state);

// GET /api/v1/system/capabilities; "modules" sorted byte-wise.
Result<HttpResponse> handle_system_capabilities(const SystemState& state);

}  // namespace mp
