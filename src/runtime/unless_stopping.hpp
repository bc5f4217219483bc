#pragma once

#include <functional>

namespace mp {

// Runs a step unless the daemon's stop has begun, holding the stop's beginning while it runs, and
// says whether it ran (an empty one: the step always runs). What such a step logs comes before the
// lines of the stop, or not at all; keep the step short, as the stop waits for it.
using UnlessStopping = std::function<bool(const std::function<void()>& step)>;

// `step` through `unless_stopping`, or at once when there is none.
inline bool run_unless_stopping(const UnlessStopping& unless_stopping,
                                const std::function<void()>& step) {
  if (!unless_stopping) {
    step();
    return true;
  }
  return unless_stopping(step);
}

}  // namespace mp
