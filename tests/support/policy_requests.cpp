/*
 * Drives the daemon's policy endpoints over loopback HTTP the way an end-to-end test does.
 * json_call writes each request as raw HTTP/1.1 text and splits the reply into a status and a JSON
 * body. policy_mutation builds the request document for the test's one owner. plan_and_apply feeds
 * the plan call's data into the apply call.
 */
#include "support/policy_requests.hpp"

#include <fmt/format.h>

#include "support/http_test_client.hpp"

namespace mp::test {

JsonReply json_call(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (method == "POST") request += fmt::format("Content-Length: {}\r\n", body.size());
  request += "\r\n" + body;
  const auto reply = testing::exchange(port, request, false);
  JsonReply out;
  // The status is the three digits after "HTTP/1.1 ", at offset 9; a reply of 12 bytes or fewer
  // leaves the status at 0.
  if (reply.size() > 12) out.status = std::stoi(reply.substr(9, 3));
  const auto at = reply.find("\r\n\r\n");
  if (at != std::string::npos) {
    // With exceptions off, a body that is not JSON parses to a discarded value instead of
    // throwing.
    out.body = nlohmann::ordered_json::parse(reply.substr(at + 4), nullptr, false);
  }
  return out;
}

nlohmann::ordered_json policy_mutation(std::uint64_t revision, const std::string& key,
                                       nlohmann::ordered_json policies) {
  return {{"expectedRevision", revision},
          {"idempotencyKey", key},
          {"owner", {{"product", "e2e"}, {"instance", "one"}}},
          {"policies", std::move(policies)}};
}

JsonReply plan_and_apply(std::uint16_t port, const nlohmann::ordered_json& request) {
  auto plan = json_call(port, "POST", "/api/v1/policies/plan", request.dump());
  if (plan.status != 200) return plan;
  // The apply call sends back the plan's data field together with the unchanged original request.
  const nlohmann::ordered_json body = {{"plan", plan.body["data"]}, {"request", request}};
  return json_call(port, "POST", "/api/v1/policies/apply", body.dump());
}

}  // namespace mp::test
