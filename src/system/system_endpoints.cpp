/*
 * Builds the bodies of the system health and capabilities replies. A health verdict starts from
 * the policy engine's own, or from a fixed one when there is none, and is then marked down by an
 * interface problem and by module problems, in that order. The health reply adds uptime, the
 * resident memory read from /proc/self/status and fixed limits. Capabilities lists fixed identity
 * fields and the module names, sorted.
 */
#include "system/system_endpoints.hpp"

#include <unistd.h>

#include <algorithm>

#include "config/options.hpp"
#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "web/api_response.hpp"
#include "web/connection_permits.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// The largest number of device policies the policy engine keeps.
constexpr int kMaxDevicePolicies = 1024;

// Wraps data in a success envelope with no error; a serialization failure is passed on as the
// reply's error.
Result<HttpResponse> reply_with(nlohmann::ordered_json data) {
  auto body = serialize_api_response(ApiResponse{"success", std::move(data), std::nullopt});
  if (!body) return std::unexpected(body.error());
  return json_response(std::move(*body));
}

}  // namespace

// With no policy engine, a 'traffic' module among the listed ones makes the verdict degraded and
// initializing; otherwise it is healthy with the data plane disabled.
HealthVerdict health_without_policy_engine(const std::vector<std::string>& modules) {
  if (std::find(modules.begin(), modules.end(), "traffic") != modules.end()) {
    return {"degraded", "initializing", {"policy engine is not initialized"}};
  }
  return {"healthy", "disabled", {}};
}

// Only a healthy state drops to degraded, and any other state stays as it is; the data plane is
// marked unavailable whatever it was before.
HealthVerdict with_interface_problem(HealthVerdict verdict, std::optional<std::string> problem) {
  if (!problem) return verdict;
  if (verdict.state == "healthy") verdict.state = "degraded";
  // Nothing is classified on the interface: limits and quotas do not act, whatever the maps say.
  verdict.data_plane = "unavailable";
  verdict.reasons.push_back(std::move(*problem));
  return verdict;
}

HealthVerdict with_module_problems(HealthVerdict verdict, std::vector<std::string> problems) {
  if (problems.empty()) return verdict;
  if (verdict.state == "healthy") verdict.state = "degraded";
  for (auto& problem : problems) verdict.reasons.push_back(std::move(problem));
  return verdict;
}

// Takes the first word after the first line that starts with 'VmRSS:'; 'VmRSS:\t  1234 kB' gives
// 1234. A missing key, a key with no value, or a word that is not an integer gives none, and later
// lines are not looked at.
std::optional<std::uint64_t> parse_resident_memory_kib(std::string_view status_text) {
  constexpr std::string_view kKey = "VmRSS:";
  while (!status_text.empty()) {
    const auto end = status_text.find('\n');
    auto line = status_text.substr(0, end);
    status_text = end == std::string_view::npos ? std::string_view{} : status_text.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    const auto start = line.find_first_not_of(" \t\r\v\f");
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    const auto word = line.substr(0, line.find_first_of(" \t\r\v\f"));
    const auto value = parse_integer<std::uint64_t>(word);
    return value ? std::optional(*value) : std::nullopt;
  }
  return std::nullopt;
}

Result<HttpResponse> handle_system_health(const SystemState& state) {
  const auto verdict = with_module_problems(
      with_interface_problem(
          state.policy_health ? state.policy_health() : health_without_policy_engine(state.modules),
          state.interface_problem ? state.interface_problem() : std::nullopt),
      state.module_problems ? state.module_problems() : std::vector<std::string>{});
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - state.started_at);
  std::optional<std::uint64_t> resident;
  if (const auto status = read_file_bytes("/proc/self/status", kDefaultFileLimit, Links::follow)) {
    resident = parse_resident_memory_kib(*status);
  }
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["state"] = verdict.state;
  data["pid"] = static_cast<std::uint32_t>(::getpid());
  // Clamped at zero, so a started_at later than now cannot give a negative count.
  data["uptimeSeconds"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, uptime.count()));
  // Null when the status file could not be read or held no usable VmRSS value.
  data["residentMemoryKib"] = resident ? nlohmann::ordered_json(*resident) : nullptr;
  data["dataPlane"] = verdict.data_plane;
  // A string on purpose: clients compare interface versions as text.
  data["policyInterfaceVersion"] = "1";
  data["maxDevicePolicies"] = kMaxDevicePolicies;
  data["maxHttpConnections"] = kMaxHttpConnections;
  data["dnsStorageDefault"] = false;
  data["trafficStorageDefault"] = false;
  data["reasons"] = verdict.reasons;
  return reply_with(std::move(data));
}

Result<HttpResponse> handle_system_capabilities(const SystemState& state) {
  // std::string compares its characters as unsigned bytes: a byte-wise order.
  std::vector<std::string> modules = state.modules;
  std::sort(modules.begin(), modules.end());
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["product"] = kCommandName;
  data["version"] = kVersionText;
  data["interfaceVersion"] = "1";
  data["engine"] = "marrowtide-native";
  data["lineage"] = "velnor-v0.12.10";
  data["dataPlane"] = "ebpf-tc";
  data["modules"] = modules;
  data["protocolCompatibility"] = nlohmann::ordered_json::array({"velnor-http-v0.12"});
  return reply_with(std::move(data));
}

}  // namespace mp
