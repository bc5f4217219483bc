#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modules/traffic/export/export_device.hpp"
#include "utils/guarded.hpp"
#include "utils/http_post.hpp"

namespace mp {

class BlockingPool;

inline constexpr std::chrono::milliseconds kExportTimeout{800};

// The device-list exporter of one traffic task: at most one POST in flight; while one is,
// newer lists only replace the pending one. `pending` is held only to copy a list in or out,
// never across the request.
struct ExportState {
  std::shared_ptr<HttpClient> client;  // null when it could not be built: nothing is sent
  std::atomic<bool> in_flight{false};
  Guarded<std::optional<ExportBatch>> pending;
};

// A fresh exporter with its 800 ms client. A client that cannot be built is logged once; the
// exports then end without sending.
std::shared_ptr<ExportState> make_export_state();

// The cycle's last step: stores `batch` as the newest list and, when no export is running,
// starts one on `pool` (the POST blocks for up to 800 ms and must not hold a runtime worker).
// Does nothing for a URL that is empty or made of white space only.
void hand_over_export(const std::shared_ptr<ExportState>& state, std::string_view url,
                      ExportBatch batch, BlockingPool& pool);

// The body of one export: sends the list pending at its start (if any), then clears
// `in_flight`. The reply and any failure are dropped without a trace; the next cycle sends the
// next list.
void export_traffic_devices(const std::string& url, ExportState& state);

}  // namespace mp
