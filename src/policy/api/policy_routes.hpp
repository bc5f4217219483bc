#pragma once

// The five policy routes: read the snapshot, plan, apply, verify and roll back. Each decodes
// its body first (a bad body is 400 even without an engine), then runs one engine operation
// with the engine's lock held; they run on a serial lane of their own, since an apply flushes
// files and every operation waits for the one before it.

#include <memory>
#include <string_view>
#include <vector>

#include "policy/policy_error.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"
#include "web/router.hpp"

namespace mp::policy {

class PolicyEngineHandle;

// {"status":"error","error":{"code","message","field"}} with the code's status; no "field" key
// when the error names none.
HttpResponse policy_error_response(const PolicyError& error);

// 400 envelope "invalid JSON request body: {}".
HttpResponse invalid_json_body_response(std::string_view decoder_message);

using EngineRef = std::shared_ptr<PolicyEngineHandle>;

Result<HttpResponse> handle_get_policies(const EngineRef& engine, const HttpRequest& request);
Result<HttpResponse> handle_policy_plan(const EngineRef& engine, const HttpRequest& request);
Result<HttpResponse> handle_policy_apply(const EngineRef& engine, const HttpRequest& request);
Result<HttpResponse> handle_policy_verify(const EngineRef& engine, const HttpRequest& request);
Result<HttpResponse> handle_policy_rollback(const EngineRef& engine, const HttpRequest& request);

// The routes as fixed routes: exact paths and methods; another method on these paths is not
// theirs and ends in the plain 404. `engine` may be null (no engine: 503 after decoding). They
// run on `lane`: operations wait for each other there, in arrival order, never on threads that
// other routes need (without a lane, on the router's shared one).
std::vector<FixedRoute> policy_routes(EngineRef engine, std::shared_ptr<BlockingPool> lane);

}  // namespace mp::policy
