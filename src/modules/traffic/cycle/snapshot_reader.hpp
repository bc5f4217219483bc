#pragma once

#include <utility>
#include <vector>

#include "ebpf/dataplane_records.hpp"
#include "ebpf/map_view.hpp"
#include "modules/traffic/stores/traffic_snapshot.hpp"
#include "utils/error.hpp"

namespace mp {

class SharedEbpf;

// The entries of one walk over WEMB_TRAFFIC as a snapshot: group MACs (lowest bit of the first
// byte set, broadcast included) and the all-zero MAC are left out.
TrafficSnapshot unicast_snapshot(const std::vector<std::pair<MacKey, TrafficCounters>>& entries);

// Every entry of a map shaped like WEMB_TRAFFIC as a snapshot, read in batches of the whole
// map (MapView::read_all).
Result<TrafficSnapshot> read_counter_map(const MapView<MacKey, TrafficCounters>& map);

// Reads every entry of WEMB_TRAFFIC; a key that vanishes between the walk and its lookup is
// skipped. Errors: "Cannot find WEMB_TRAFFIC map", or the map layer's own.
Result<TrafficSnapshot> read_traffic_snapshot(const SharedEbpf& ebpf);

}  // namespace mp
