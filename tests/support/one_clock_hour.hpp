#pragma once

#include <chrono>

namespace mp::test {

// For end-to-end tests whose checks need their steps to fall within one hour of the wall clock:
// the real daemon closes every hour in progress when its hour ends, so a run that crosses XX:00
// would find the hour it made already closed into its ring. When less than `span` is left of the
// current hour, waits for the next hour to begin (a few minutes at most, and only in the runs
// that start that close to the boundary). False when the wall clock did not get there.
bool wait_for_room_in_the_hour(std::chrono::seconds span = std::chrono::minutes(2));

}  // namespace mp::test
