#include "modules/traffic/traffic_init.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "device/device_manager.hpp"
#include "modules/traffic/files/legacy_rate_limits.hpp"
#include "modules/traffic/files/rate_limit_settings_file.hpp"
#include "modules/traffic/files/rate_limit_settings_reader.hpp"
#include "modules/traffic/files/schedule_file.hpp"
#include "modules/traffic/files/schedule_startup_reader.hpp"
#include "modules/traffic/history_restore.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/stores/scheduled_limit.hpp"
#include "utils/atomic_file.hpp"
#include "utils/clock.hpp"
#include "utils/data_directory.hpp"
#include "utils/file_modes.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"
#include "utils/move_aside.hpp"

namespace mp {
namespace {

constexpr std::string_view kBindingsFileName = "hostname_bindings.txt";

enum class Presence { absent, present, unknown };

Presence presence_of(const std::filesystem::path& path, std::error_code& ec) {
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      ec.clear();
      return Presence::absent;
    }
    return Presence::unknown;
  }
  return status.type() == std::filesystem::file_type::not_found ? Presence::absent
                                                                : Presence::present;
}

// Creates `path` with `bytes` only if no file is there; losing a race to another creator is
// not an error. A file that exists is never opened for writing.
Result<void> create_file_exclusively(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCreatedFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(os_error(fmt::format("create {}", path.string()), errno));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(os_error(fmt::format("write {}", path.string()), err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// Creates the file with its default content when it does not exist.
Result<void> ensure_default_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  switch (presence_of(path, ec)) {
    case Presence::present:
      return {};
    case Presence::absent:
      return create_file_exclusively(path, bytes);
    case Presence::unknown:
      logging::get(logging::kMonitor)
          ->warn("Cannot examine {}: {}; leaving it as it is", path.string(), ec.message());
      return {};
  }
  return {};
}

Result<void> create_directory(const std::filesystem::path& relative, const char* what,
                              const std::filesystem::path& data_dir) {
  if (auto made = create_data_subdirectory(data_dir, relative); !made) {
    return std::unexpected(
        made.error().context(fmt::format("Failed to create {} under {}", what, data_dir.string())));
  }
  return {};
}

}  // namespace

Result<void> ensure_traffic_storage_files(const std::filesystem::path& data_dir) {
  if (auto made = create_directory("metrics", "metrics dir", data_dir); !made) return made;
  if (auto made = create_directory("metrics/longterm", "longterm metrics dir", data_dir); !made) {
    return made;
  }
  if (auto made = ensure_default_file(data_dir / kBindingsFileName, ""); !made) return made;
  return ensure_default_file(data_dir / kRateLimitSettingsFileName,
                             format_rate_limit_settings(RateLimitSettings{}));
}

void remove_stale_temporary_files_of(const std::filesystem::path& data_dir) {
  // Left by a crash between writing and renaming; accumulator.json's can be hundreds of MB.
  const auto log = logging::get(logging::kStorageTraffic);
  // Quota saves name theirs by the time alone (traffic_quotas.tmp.<ms>): no save of this run
  // has started yet, so any such file is an earlier run's.
  const std::string_view quota_stem = kQuotaTemporaryStem;
  for (const auto& dir : {data_dir, data_dir / "metrics" / "longterm"}) {
    for (const auto& path : remove_stale_temporary_files(dir, {&quota_stem, 1})) {
      log->info("Removed stale temporary file {}", path.string());
    }
  }
}

Result<void> load_schedule_file(TrafficContext& context) {
  const std::filesystem::path data_dir = context.options.common.data_dir;
  auto reading = read_schedule_file_at_startup(data_dir);
  if (!reading) return std::unexpected(reading.error());
  auto log = logging::get(logging::kStorageTraffic);
  for (const SkippedScheduleLine& skipped : reading->skipped) {
    log->warn("Skipping line {} of {}: {}", skipped.line, kScheduleFileName, skipped.reason);
  }
  if (reading->needs_rewrite && !reading->rules.empty()) {
    log->info("Migrating {} scheduled limits (added UUID or fixed 24:00 end time)",
              reading->rules.size());
    if (auto saved = save_scheduled_limits(data_dir, reading->rules); !saved) return saved;
  }
  context.scheduled_limits->replace(std::move(reading->rules));
  return {};
}

void load_rate_limit_settings(TrafficContext& context) {
  const auto path =
      std::filesystem::path(context.options.common.data_dir) / kRateLimitSettingsFileName;
  std::error_code ec;
  std::string text;
  if (presence_of(path, ec) == Presence::absent) {
    // The storage step creates it; here only when that was skipped. Created exclusively, so a
    // file that appeared meanwhile is read below rather than replaced.
    if (!create_file_exclusively(path, format_rate_limit_settings(RateLimitSettings{}))) return;
  }
  auto read = read_utf8_file(path);
  if (!read) {
    // The file holds the user's settings all the same: the next whitelist or default change
    // would write a new file in its place, so it is moved aside before any can.
    set_unreadable_file_aside(
        *logging::get(logging::kStorageTraffic),
        fmt::format("Failed to load rate-limit settings: {}, starting with the default settings",
                    format_error_inline(read.error())),
        path, "rate-limit settings", context.clock ? epoch_ms(*context.clock) : 0);
    return;
  }
  text = std::move(*read);
  RateLimitSettings settings = parse_rate_limit_settings(text);
  context.rate_limit_whitelist->replace(std::move(settings.macs));
  context.whitelist_enabled->store(settings.enabled);
  context.default_wan_rate_limits->replace(
      WanRateLimits{settings.default_wan_rx_rate_limit, settings.default_wan_tx_rate_limit});
}

Result<void> load_quota_state(TrafficContext& context, const Clock& clock) {
  auto state = context.quota_store->lock();
  const std::string path = state->path.string();
  // A file that cannot be examined (missing, a dangling link, a link loop) leaves the store as
  // it is; only a file that is there and unreadable stops the start.
  std::error_code ec;
  (void)std::filesystem::status(state->path, ec);
  if (ec) return {};
  auto bytes = read_file_bytes(state->path);
  if (!bytes) return std::unexpected(bytes.error().context(fmt::format("failed to read {}", path)));
  auto persisted = parse_quota_file(*bytes);
  if (!persisted) {
    return std::unexpected(persisted.error().context(fmt::format("failed to parse {}", path)));
  }
  if (persisted->schema_version != 1) {
    return fail(fmt::format("unsupported traffic quota schema version {} in {}",
                            persisted->schema_version, path));
  }
  state->limits.clear();
  state->usage.clear();
  state->periods_behind.clear();
  for (const PersistedQuotaEntry& entry : persisted->entries) {
    auto mac = parse_mac_address(entry.mac);
    if (!mac) {
      return std::unexpected(mac.error().context(fmt::format("invalid quota MAC {}", entry.mac)));
    }
    state->limits[*mac] = entry.quota;
    state->usage[*mac] = entry.usage;
  }
  state->dirty = false;
  state->last_persist_ms = epoch_ms(clock);
  return {};
}

Result<void> initialize_traffic(TrafficContext& context, const Clock& clock) {
  const std::filesystem::path data_dir = context.options.common.data_dir;
  if (auto done = ensure_traffic_storage_files(data_dir); !done) return done;
  remove_stale_temporary_files_of(data_dir);
  std::error_code ec;
  if (std::filesystem::status(data_dir / kLegacyRateLimitsFileName, ec).type() !=
          std::filesystem::file_type::not_found &&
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

}  // namespace mp
