#include "support/scoped_time_zone.hpp"

#include <stdlib.h>
#include <time.h>

namespace mp::test {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  if (const char* old = ::getenv("TZ")) previous_ = old;
  ::setenv("TZ", tz.c_str(), 1);
  // The C library reads TZ once unless told to look again.
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) {
    ::setenv("TZ", previous_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace mp::test
