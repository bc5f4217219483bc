/*
 * Polls the wall clock until span fits in the rest of the hour: at XX:59 with two minutes, it
 * waits for XX:00, giving up after span plus 30 s.
 */
#include "support/one_clock_hour.hpp"

#include "support/eventually.hpp"

namespace mp::test {

bool wait_for_room_in_the_hour(std::chrono::seconds span) {
  using namespace std::chrono;
  const auto room_left = [span] {
    const auto now = system_clock::now().time_since_epoch();
    return hours(1) - (now - floor<hours>(now)) >= span;
  };
  return eventually(room_left, duration_cast<milliseconds>(span) + seconds(30));
}

}  // namespace mp::test
