/*
 * Reads the daemon's long-term accumulator file directly. For one MAC it returns the bytes counted
 * in each direction since the hour's start values.
 */
#include "support/stored_hour.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace mp::test {

std::optional<LanWanCounters> stored_hour(const std::filesystem::path& data_dir,
                                          const MacAddress& mac) {
  const auto path = data_dir / "metrics" / "longterm" / "accumulator.json";
  if (!std::filesystem::exists(path)) return std::nullopt;
  // parse throws on malformed JSON and at() throws on a missing key, so a damaged file fails the
  // test instead of reading as none.
  const auto file = nlohmann::json::parse(read_file(path));
  // accumulators is a list of [MAC hex, counters] pairs; the first pair whose key equals the MAC's
  // hex form is used.
  for (const auto& pair : file.at("accumulators")) {
    if (pair.at(0) != mac_to_hex(mac)) continue;
    const auto& acc = pair.at(1);
    const auto counted = [&](std::string_view direction) {
      const std::string key = std::string(direction) + "_bytes";
      // For example, lan_rx_bytes 1500 with lan_rx_bytes_start 1000 gives 500.
      return acc.at(key).get<std::uint64_t>() - acc.at(key + "_start").get<std::uint64_t>();
    };
    return LanWanCounters{.lan_rx = counted("lan_rx"),
                          .lan_tx = counted("lan_tx"),
                          .wan_rx = counted("wan_rx"),
                          .wan_tx = counted("wan_tx")};
  }
  return std::nullopt;
}

}  // namespace mp::test
