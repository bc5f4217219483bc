#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "modules/traffic/stores/long_term_store.hpp"
#include "support/history_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "utils/mac.hpp"

// The stored traffic history of one test: a data directory of its own and the daemon's store
// over it, on a clock the test moves.
namespace mp::test::history {

// The long-term store a start makes over `dir` (full capacity, 600 s between flushes) on
// `clock`, by default one that reads kNow. It loads nothing.
LongTermStore store_over(const std::filesystem::path& dir,
                         std::shared_ptr<const Clock> clock =
                             std::make_shared<ManualClock>(static_cast<std::int64_t>(kNow)));

// A temporary data directory with its metrics/longterm made, and a store over that directory on
// a clock set at kNow.
struct HistoryDir {
  TempDir data;
  std::filesystem::path dir = data.path() / "metrics" / "longterm";
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(static_cast<std::int64_t>(kNow));
  LongTermStore store = store_over(dir, clock);

  HistoryDir() { std::filesystem::create_directories(dir); }
};

// The wan_rx totals per device that a start rebuilds from the history under the data directory
// `data_dir` as it stands (its rings and checkpoint), on `clock`. The start works on a copy, so
// that its own writes leave the directory as it is.
std::map<MacAddress, std::uint64_t> wan_rx_totals_a_start_finds(
    const std::filesystem::path& data_dir, std::shared_ptr<const Clock> clock);

// The number of closed hours in the ring that `store` holds in memory for `mac`.
std::size_t ring_hours(const LongTermStore& store, const MacAddress& mac);

}  // namespace mp::test::history
