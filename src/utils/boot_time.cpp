/*
 * Reads the boot time from the "btime" line of /proc/stat and converts it to nanoseconds since the
 * epoch. get_boot_time reads the file and hands the text to parse_boot_time; an unreadable file
 * and unusable text give the same error.
 */
#include "utils/boot_time.hpp"

#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

constexpr std::string_view kBootTimeError = "Failed to get boot time from /proc/stat";
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

Result<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
  for (const auto line : split_lines(proc_stat)) {
    if (!line.starts_with("btime ")) continue;
    const auto tokens = split_whitespace(line);
    // A malformed btime line does not end the search; a later one may still succeed.
    if (tokens.size() < 2) continue;
    const auto seconds = parse_integer<std::uint64_t>(tokens[1]);
    // A value whose nanoseconds do not fit in 64 bits is as unusable as a malformed one.
    if (!seconds || *seconds > UINT64_MAX / kNanosPerSecond) continue;
    // The bound checked above guarantees this product fits in 64 bits.
    return *seconds * kNanosPerSecond;
  }
  return fail(std::string(kBootTimeError));
}

Result<std::uint64_t> get_boot_time() {
  const auto text = read_file_bytes("/proc/stat", kDefaultFileLimit, Links::follow);
  if (!text) return fail(std::string(kBootTimeError));
  return parse_boot_time(*text);
}

}  // namespace mp
