#pragma once

#include <optional>
#include <string>

namespace mp::test {

// Sets TZ (a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3", so no zone database is needed)
// for the lifetime of the object and restores the previous value afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace mp::test
