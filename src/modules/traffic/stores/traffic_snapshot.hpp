#pragma once

#include <map>

#include "utils/mac.hpp"

struct TrafficCounters;  // the WEMB_TRAFFIC value, common/dataplane_records.h

namespace mp {

// One reading of WEMB_TRAFFIC: the counters of every unicast device the kernel has counted.
using TrafficSnapshot = std::map<MacAddress, ::TrafficCounters>;

}  // namespace mp
