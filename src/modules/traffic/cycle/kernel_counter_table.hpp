#pragma once

#include <memory>

#include "ebpf/dataplane_records.hpp"
#include "ebpf/map_view.hpp"
#include "modules/traffic/cycle/counter_table.hpp"
#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp {

class SharedEbpf;

// The keeper's view of the counter table and the policy maps of a loaded data plane;
// `keep_alive` holds what owns the maps.
CounterTableIo counter_table_io(MapView<MacAddress, TrafficCounters> traffic,
                                MapView<MacAddress, RateLimitEntry> rate_limits,
                                MapView<MacAddress, QuotaThresholds> quotas,
                                std::shared_ptr<const void> keep_alive);

// The same over the daemon's data plane; an error when one of its maps cannot be had.
Result<CounterTableIo> kernel_counter_table(std::shared_ptr<const SharedEbpf> ebpf);

}  // namespace mp
