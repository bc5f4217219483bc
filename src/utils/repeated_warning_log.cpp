#include "utils/repeated_warning_log.hpp"

#include <algorithm>

#include "utils/log.hpp"

namespace mp {

RepeatedWarningLog::RepeatedWarningLog(std::string_view target) : target_(target) {}

bool RepeatedWarningLog::first(std::string_view kind, Clock::time_point now) {
  close_passed(now);
  for (auto& window : open_) {
    if (window.kind == kind) {
      ++window.more;
      return false;
    }
  }
  open_.push_back(Window{std::string(kind), now + kWindow, 0});
  return true;
}

void RepeatedWarningLog::close_passed(Clock::time_point now) {
  if (open_.empty()) return;
  const auto passed = [now](const Window& window) { return window.end <= now; };
  for (const auto& window : open_) {
    if (passed(window) && window.more > 0) {
      logging::get(target_)->warn("{} ({} more in the last {} s)", window.kind, window.more,
                                  kWindow.count());
    }
  }
  std::erase_if(open_, passed);
}

}  // namespace mp
