/*
 * Turns HTTP requests into policy engine operations and their JSON envelopes. Every handler that
 * takes a body goes through serve_policy_route, in a fixed order: check the body, decode it,
 * confirm an engine exists, then run one operation inside with_engine. Because of that order, a
 * malformed body gets its 400 before the engine is looked at. A result becomes either a success
 * envelope with the result as data, or policy_error_response with the error's own status; an
 * absent engine and a poisoned lock both map to the unavailable code, and a thrown exception
 * becomes a failed Result. policy_routes wraps the handlers as fixed routes that share one engine
 * reference and one lane.
 */
#include "policy/api/policy_routes.hpp"

#include <exception>

#include "policy/policy_engine_handle.hpp"
#include "policy/policy_json.hpp"
#include "utils/strict_json.hpp"
#include "web/api_response.hpp"
#include "web/replies.hpp"

namespace mp::policy {
namespace {

PolicyError policy_engine_absent_error() {
  return policy_error(PolicyErrorCode::unavailable, "policy engine is unavailable");
}

PolicyError policy_lock_poisoned_error() {
  return policy_error(PolicyErrorCode::unavailable, "policy engine lock is poisoned");
}

Result<HttpResponse> policy_success_reply(json::Value data) {
  auto body = serialize_api_response(ApiResponse{"success", std::move(data), std::nullopt});
  if (!body) return std::unexpected(body.error());
  return json_response(std::move(*body));
}

// Decodes the body, then runs `operation(engine, decoded)` under the engine's lock and turns
// its result into the policy_operation_reply.
template <typename Decode, typename Operation>
Result<HttpResponse> serve_policy_route(const EngineRef& engine, const HttpRequest& request,
                                        Decode decode, Operation operation) {
  // The routes are registered with body_required false, so a missing body is answered here, as a
  // 400, rather than by the router.
  if (!request.body) return invalid_json_body_response("request body is required");
  auto decoded = decode(*request.body);
  if (!decoded) return invalid_json_body_response(decoded.error().message());
  // Checked only after decoding, so a daemon without an engine still reports a bad body as 400
  // before it reports the unavailable error.
  if (!engine) return policy_error_response(policy_engine_absent_error());
  try {
    auto result = engine->with_engine(
        [&](PolicyEngine& e) -> Result<HttpResponse> { return operation(e, *decoded); });
    // A result with no value from with_engine is reported as a poisoned lock; the operation's own
    // errors arrive inside it, already turned into responses.
    if (!result) return policy_error_response(policy_lock_poisoned_error());
    return std::move(*result);
  } catch (const std::exception& ex) {
    // Only the locked operation sits inside the try: an exception it throws becomes a failed
    // Result rather than a policy error envelope, and the caller answers it.
    return fail(std::string("policy engine operation failed: ") + ex.what());
  }
}

template <typename T>
Result<HttpResponse> policy_operation_reply(const std::expected<T, PolicyError>& result) {
  // A policy error keeps its code's HTTP status and its optional field; a success is converted
  // through to_json into the success envelope, whose serialization can still fail.
  if (!result) return policy_error_response(result.error());
  return policy_success_reply(to_json(*result));
}

}  // namespace

HttpResponse policy_error_response(const PolicyError& error) {
  json::Value inner = json::Value::object();
  inner["code"] = wire_code(error.code);
  inner["message"] = error.message;
  // The "field" key is left out entirely when the error names none, rather than written as null.
  if (error.field) inner["field"] = *error.field;
  json::Value body = json::Value::object();
  body["status"] = "error";
  body["error"] = std::move(inner);
  // The HTTP status is derived from the error code alone, so two errors with the same code share a
  // status whatever their messages say.
  return HttpResponse{"application/json", json::dump_compact(body), http_status(error.code)};
}

HttpResponse invalid_json_body_response(std::string_view decoder_message) {
  return error_response(400,
                        std::string("invalid JSON request body: ") + std::string(decoder_message));
}

Result<HttpResponse> handle_get_policies(const EngineRef& engine, const HttpRequest&) {
  // Reading takes no body, so this handler bypasses serve_policy_route but keeps the same order of
  // engine check, locked call and exception catch.
  if (!engine) return policy_error_response(policy_engine_absent_error());
  try {
    auto snapshot = engine->with_engine([](PolicyEngine& e) { return e.snapshot(); });
    if (!snapshot) return policy_error_response(policy_lock_poisoned_error());
    return policy_success_reply(to_json(*snapshot));
  } catch (const std::exception& ex) {
    return fail(std::string("policy engine operation failed: ") + ex.what());
  }
}

Result<HttpResponse> handle_policy_plan(const EngineRef& engine, const HttpRequest& request) {
  return serve_policy_route(engine, request, deserialize_policy_mutation_request,
                            [](PolicyEngine& e, const PolicyMutationRequest& body) {
                              return policy_operation_reply(e.plan(body));
                            });
}

Result<HttpResponse> handle_policy_apply(const EngineRef& engine, const HttpRequest& request) {
  return serve_policy_route(engine, request, parse_policy_apply_body,
                            [](PolicyEngine& e, const PolicyApplyRequest& body) {
                              return policy_operation_reply(e.apply(body.plan, body.request));
                            });
}

Result<HttpResponse> handle_policy_verify(const EngineRef& engine, const HttpRequest& request) {
  return serve_policy_route(
      engine, request, parse_policy_snapshot_body,
      [](PolicyEngine& e, const PolicySnapshot& body) -> Result<HttpResponse> {
        // On success, verify returns the submitted snapshot itself as its data; the engine's
        // answer only decides between success and error.
        if (auto verified = e.verify(body); !verified) {
          return policy_error_response(verified.error());
        }
        return policy_success_reply(to_json(body));
      });
}

Result<HttpResponse> handle_policy_rollback(const EngineRef& engine, const HttpRequest& request) {
  return serve_policy_route(engine, request, parse_policy_rollback_body,
                            [](PolicyEngine& e, const PolicyRollbackRequest& body) {
                              return policy_operation_reply(e.rollback(body.revision));
                            });
}

std::vector<FixedRoute> policy_routes(EngineRef engine, std::shared_ptr<BlockingPool> lane) {
  using Handler = Result<HttpResponse> (*)(const EngineRef&, const HttpRequest&);
  // Without an engine nothing blocks: the answer is decided from the body alone.
  const bool blocking = engine != nullptr;
  // route is called only inside this function, so capturing by reference is enough there; the
  // handler lambda it builds copies engine and the function pointer, so each route holds its own
  // engine reference after policy_routes returns.
  const auto route = [&engine, &lane, blocking](std::string method, std::string path,
                                                Handler handler) {
    return FixedRoute{.route = Route{.method = std::move(method),
                                     .path = std::move(path),
                                     .body_required = false,
                                     .blocking = blocking,
                                     .handler =
                                         [engine, handler](const HttpRequest& request) {
                                           return handler(engine, request);
                                         },
                                     .lane = lane},
                      .refuses_other_methods = false};
  };
  // All five routes share one lane, so an operation queued behind another waits for it, and GET
  // reads wait there too.
  return {route("GET", "/api/v1/policies", handle_get_policies),
          route("POST", "/api/v1/policies/plan", handle_policy_plan),
          route("POST", "/api/v1/policies/apply", handle_policy_apply),
          route("POST", "/api/v1/policies/verify", handle_policy_verify),
          route("POST", "/api/v1/policies/rollback", handle_policy_rollback)};
}

}  // namespace mp::policy
