#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mp {

// The log of warnings that outside input can cause at any rate (a flood of malformed packets):
// the first warning of a kind is logged in full, the others of the next 10 s only counted, and
// the count is logged once that window has passed: "<kind> (<n> more in the last 10 s)". The
// caller builds its full text only when first() says so, so a counted warning costs no
// formatting. Not thread-safe: one owner (the DNS drain runs on one serial lane).
class RepeatedWarningLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};

  explicit RepeatedWarningLog(std::string_view target);

  // Whether a warning of `kind` at `now` is to be logged in full; otherwise it is counted.
  // Windows that have passed are closed first.
  bool first(std::string_view kind, Clock::time_point now);

  // Logs the counts of the windows that have passed by `now`.
  void close_passed(Clock::time_point now);

 private:
  struct Window {
    std::string kind;
    Clock::time_point end;
    std::uint64_t more = 0;
  };
  std::string target_;
  std::vector<Window> open_;
};

}  // namespace mp
