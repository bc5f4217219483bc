#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// The policy endpoints as an end-to-end test drives them: one request per connection, JSON in
// and out.
namespace mp::test {

struct JsonReply {
  int status = 0;
  nlohmann::ordered_json body;  // discarded when the reply carries no JSON
};

// Sends one request (with a Content-Length for POST) to the daemon on loopback `port`.
JsonReply json_call(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& body = "");

// A mutation request of the test's one owner.
nlohmann::ordered_json policy_mutation(std::uint64_t revision, const std::string& key,
                                       nlohmann::ordered_json policies);

// Plans `request`, then applies that plan: the apply's reply, or the plan's when planning
// was refused.
JsonReply plan_and_apply(std::uint16_t port, const nlohmann::ordered_json& request);

}  // namespace mp::test
