#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "web/http_message.hpp"
#include "web/web_server_state.hpp"

namespace mp {

// The health verdict: "state", "dataPlane" and "reasons" of the health reply.
struct HealthVerdict {
  std::string state;
  std::string data_plane;
  std::vector<std::string> reasons;
};

// The verdict when the daemon runs without a policy engine: degraded while the traffic module
// is there (its engine is not open), healthy with the data plane disabled otherwise.
HealthVerdict health_without_policy_engine(const ModuleContextMap& modules);

// The number on the first "VmRSS:" line of /proc/self/status text, in kibibytes.
std::optional<std::uint64_t> parse_resident_memory_kib(std::string_view status_text);

// GET /api/v1/system/health.
Result<HttpResponse> handle_system_health(const WebServerState& state);

// GET /api/v1/system/capabilities.
Result<HttpResponse> handle_system_capabilities(const WebServerState& state);

}  // namespace mp
