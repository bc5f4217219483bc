/*
 * Hands each cycle's device list to a background POST. hand_over_export stores the newest batch
 * and starts an export on the blocking pool only when `in_flight` was clear.
 * export_traffic_devices sends whatever is pending at its start, then clears the flag.
 */
#include "modules/traffic/export/traffic_export.hpp"

#include <asio/post.hpp>

#include "runtime/blocking.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace mp {

std::shared_ptr<ExportState> make_export_state() {
  auto state = std::make_shared<ExportState>();
  if (auto client = HttpClient::create(kExportTimeout)) {
    state->client = std::move(*client);
  } else {
    logging::get(logging::kMonitorTraffic)
        ->error("Device-list export disabled: {}", client.error().message());
  }
  return state;
}

void hand_over_export(const std::shared_ptr<ExportState>& state, std::string_view url,
                      ExportBatch batch, BlockingPool& pool) {
  const std::string_view target = trim(url);
  if (target.empty()) return;
  state->pending.replace(std::move(batch));
  bool idle = false;
  // Only the caller that finds the flag clear starts an export; any other caller leaves its batch
  // in `pending` for a later export.
  if (!state->in_flight.compare_exchange_strong(idle, true)) return;
  asio::post(pool.executor(),
             [state, target = std::string(target)] { export_traffic_devices(target, *state); });
}

void export_traffic_devices(const std::string& url, ExportState& state) {
  const std::optional<ExportBatch> batch = state.pending.copy();
  if (batch && state.client) (void)state.client->post_json(url, export_body_json(*batch));
  state.in_flight.store(false);
}

}  // namespace mp
