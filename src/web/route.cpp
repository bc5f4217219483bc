/*
 * Scans the table in order; the first entry with both the request's path and its method decides,
 * and only that entry's body rule is checked.
 */
#include "web/route.hpp"

namespace mp {

RouteChoice choose_route(std::span<const Route> routes, const HttpRequest& request) {
  bool path_known = false;
  for (const auto& route : routes) {
    if (route.path != request.path) continue;
    path_known = true;
    if (route.method != request.method) continue;
    if (route.body_required && !request.body) return MissingRequestBody{};
    return &route;
  }
  if (path_known) return MethodNotAllowed{};
  return NoRoute{};
}

}  // namespace mp
