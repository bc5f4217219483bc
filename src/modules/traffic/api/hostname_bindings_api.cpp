/*
 * Serves the hostname bindings API. The GET handler writes its JSON envelope by hand from the
 * bindings under a read lock. The POST handler decodes the MAC and name, checks them, and hands
 * them to bind_hostname, which changes the binding in memory and in its file. Every failure is
 * returned as the handler's error, and bind_hostname is never reached for a request that fails
 * decoding or checking.
 */
#include "modules/traffic/api/hostname_bindings_api.hpp"

#include <mutex>

#include "device/hostname_bindings.hpp"
#include "modules/traffic/api/request_inputs.hpp"
#include "utils/log.hpp"
#include "utils/strict_json.hpp"
#include "utils/text.hpp"
#include "web/json_text.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// Holds the raw strings as decoded; the MAC is parsed and the name trimmed afterwards.
struct SetHostnameBindingRequest {
  std::string mac;
  std::string hostname;
};

Result<SetHostnameBindingRequest> decode_set_binding(const json::Value& body) {
  SetHostnameBindingRequest request;
  // Both fields use json::field, not optional_field, so a body missing either one fails to decode.
  auto done = json::decode_record(
      body, "struct SetHostnameBindingRequest",
      {json::field("mac", request.mac), json::field("hostname", request.hostname)});
  if (!done) return std::unexpected(done.error());
  return request;
}

}  // namespace

Result<HttpResponse> handle_get_hostname_bindings(const HttpRequest&,
                                                  const TrafficContext& traffic) {
  // Checked before the envelope is started, so no partial body is ever built.
  if (!traffic.hostname_bindings) return fail("hostname bindings are not available");
  std::string out = R"({"status":"success","data":{"bindings":[)";
  {
    // The read lock covers the whole walk, so the list is one consistent snapshot, in the
    // iteration order of names.
    ReadLock lock(traffic.hostname_bindings->mutex);
    bool first = true;
    for (const auto& [mac, name] : traffic.hostname_bindings->names) {
      // The comma goes before every entry but the first, so two bindings give {…},{…}.
      if (!first) out += ',';
      first = false;
      out += R"({"mac":")";
      out += format_mac(mac);
      out += R"(","hostname":)";
      // The name goes through append_json_string to be escaped, while the formatted MAC is written
      // raw between quotes.
      append_json_string(out, name);
      out += '}';
    }
  }
  out += R"(]},"message":null})";
  return json_response(std::move(out));
}

Result<HttpResponse> handle_set_hostname_binding(const HttpRequest& request,
                                                 const TrafficContext& traffic) {
  const auto body = request_json(request);
  if (!body) return std::unexpected(body.error());
  const auto decoded = decode_set_binding(*body);
  if (!decoded) return std::unexpected(decoded.error());
  const auto mac = parse_mac_address(decoded->mac);
  if (!mac) return std::unexpected(mac.error());
  // Surrounding whitespace is dropped, so a name of only spaces becomes empty and clears the
  // binding.
  const std::string name(trim(decoded->hostname));
  // Refused before anything changes: such a name would break the one-line-per-binding file.
  if (has_control_character(name)) return fail("hostname must not contain control characters");
  // Checked after the input checks, so a malformed request reports its input error first.
  if (!traffic.hostname_bindings) return fail("hostname bindings are not available");

  if (auto saved =
          bind_hostname(*traffic.hostname_bindings, traffic.options.common.data_dir, *mac, name);
      !saved) {
    return std::unexpected(saved.error());
  }
  const auto log = logging::get(logging::kApiTraffic);
  // An empty name reaches bind_hostname like any other, and the log tells the two outcomes apart.
  if (name.empty()) {
    log->info("Hostname binding cleared for MAC: {}", format_mac(*mac));
  } else {
    log->info("Hostname binding set for MAC: {} -> {}", format_mac(*mac), name);
  }
  return success_without_data();
}

}  // namespace mp
