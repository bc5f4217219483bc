/*
 * Runs the one-time start-up of a module context. init_module checks that the context's variant
 * matches the requested kind, and only the traffic kind has work here. init_traffic loads in a
 * fixed order and returns the first failure it meets; the history is restored last and only when
 * storage is enabled.
 */
#include "modules/init_module.hpp"

#include <filesystem>
#include <system_error>

#include "device/device_manager.hpp"
#include "modules/traffic/files/legacy_rate_limits.hpp"
#include "modules/traffic/history_restore.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/traffic_init.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

Result<void> init_traffic(TrafficContext& context, const Clock& clock) {
  const fs::path data_dir = context.options.common.data_dir;
  if (auto done = ensure_traffic_storage_files(data_dir); !done) return done;
  std::error_code ec;
  // An error from status is treated like a missing file: migration runs only when the legacy file
  // is seen to exist.
  if (fs::status(data_dir / kLegacyRateLimitsFileName, ec).type() != fs::file_type::not_found &&
      !ec) {
    if (auto migrated = migrate_legacy_rate_limits(data_dir); !migrated) return migrated;
  }
  if (auto loaded = load_schedule_file(context); !loaded) return loaded;
  load_rate_limit_settings(context);
  if (auto loaded = load_quota_state(context, clock); !loaded) return loaded;
  if (context.options.traffic.traffic_enable_storage) {
    restore_traffic_history(*context.device_manager, *context.long_term_store);
  }
  return {};
}

}  // namespace

Result<void> init_module(ModuleKind kind, ModuleContext& context, const Clock& clock) {
  // The variant index is the kind, so a context built for another module is refused here.
  if (kind_of(context) != kind) return fail("Module context type mismatch");
  if (auto* traffic = std::get_if<TrafficContext>(&context)) return init_traffic(*traffic, clock);
  // The DNS and connection modules have no stores of their own here yet; their contexts are
  // never built (build_module_contexts), so nothing reaches this line.
  return {};
}

}  // namespace mp
