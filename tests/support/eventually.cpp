#include "support/eventually.hpp"

#include <algorithm>
#include <thread>

namespace mp::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Start with short pauses so a condition that is almost there costs little; grow them so a
  // slow one (an HTTP request, a command) is not asked hundreds of times.
  milliseconds pause(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(100));
  }
  return condition();
}

}  // namespace mp::test
