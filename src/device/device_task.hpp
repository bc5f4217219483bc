#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "device/system_access.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "utils/clock.hpp"

namespace mp {

struct DeviceManager;

inline constexpr std::chrono::seconds kDeviceTaskPeriod{30};
inline constexpr std::chrono::milliseconds kEventPostTimeout{800};

// The name of the serial lane the event POSTs take.
inline constexpr std::string_view kEventPostLane = "device events";

// The device task: every `period` (first at once) it learns the topology, refreshes the
// device table and POSTs each online/offline change to `event_url`, one request per event,
// unawaited and never retried. Commands run on `pool`, the POSTs one at a time on
// `event_lane`, where the latest event of each MAC waits (EventPostQueue). Ends when notified,
// dropping the events that still wait.
asio::awaitable<void> device_manager_task(std::optional<std::string> event_url,
                                          std::chrono::seconds period,
                                          std::shared_ptr<DeviceManager> manager,
                                          std::shared_ptr<ShutdownNotifier> notifier,
                                          std::shared_ptr<BlockingPool> pool,
                                          std::shared_ptr<BlockingPool> event_lane,
                                          SystemAccess system, std::shared_ptr<const Clock> clock);

}  // namespace mp
