#pragma once

#include <string_view>

namespace mp::test {

// The two comment lines that open every schedule file the daemon writes, byte for byte.
inline constexpr std::string_view kScheduleFileHeader =
    "# id mac schedule start_hour:start_min end_hour:end_min days rx tx\n"
    "# days: 7位二进制（周一-周日）或逗号分隔（1-7）\n";

}  // namespace mp::test
