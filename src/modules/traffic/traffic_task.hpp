#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "modules/traffic/traffic_context.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "utils/clock.hpp"

namespace mp {

// The traffic module's loop: one cycle per second (the first at once, missed ticks made up at
// once) until the stop; a cycle under way is finished first. At the stop the history
// is flushed (with storage on) and the quota state saved; when either fails (the data since the
// last save is lost) the error says which, with their causes. The cycles run in order on
// `cycle_lane`; the history writes they owe (the hour close's ring slots, the checkpoint) and
// then the stop work run in order on `storage_lane`; the device-list exports on `export_lane`.
// So the runtime workers never wait on a disk, a command or the network, a cycle never waits
// behind a slow post or a checkpoint, and the stop's flush lands after every write owed.
asio::awaitable<Result<void>> run_traffic_module(std::shared_ptr<TrafficContext> traffic,
                                                 BlockingPool& cycle_lane,
                                                 BlockingPool& storage_lane,
                                                 BlockingPool& export_lane, const Clock& clock,
                                                 const ShutdownNotifier& shutdown);

}  // namespace mp
