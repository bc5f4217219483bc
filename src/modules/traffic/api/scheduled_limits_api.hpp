#pragma once

#include <cstddef>
#include <vector>

#include "modules/traffic/stores/scheduled_limit.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"
#include "utils/json_value.hpp"
#include "web/http_message.hpp"

namespace mp {

// The rule a POST or PUT body describes, checked in order: the MAC, the start and end times
// and the days 1-7 (time and day errors read "Invalid time slot: {}"). The id is left empty.
Result<ScheduledLimit> scheduled_limit_from_body(const json::Value& body, bool with_id);

// Removes every rule of `mac`, keeping the others in order; returns how many went.
std::size_t remove_schedule_entries_for_mac(std::vector<ScheduledLimit>& rules,
                                            const MacAddress& mac);

// /api/traffic/limits/schedule: GET lists the rules in list order, POST appends one with a new
// id, PUT replaces the rule of an id (it moves to the end), DELETE removes it. Every change is
// written to rate_limits_schedule.txt while the list's lock is held.
Result<HttpResponse> handle_get_scheduled_limits(const HttpRequest& request,
                                                 const TrafficContext& traffic);
Result<HttpResponse> handle_create_scheduled_limit(const HttpRequest& request,
                                                   const TrafficContext& traffic);
Result<HttpResponse> handle_update_scheduled_limit(const HttpRequest& request,
                                                   const TrafficContext& traffic);
Result<HttpResponse> handle_delete_scheduled_limit(const HttpRequest& request,
                                                   const TrafficContext& traffic);

}  // namespace mp
