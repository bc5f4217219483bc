/*
 * Builds the DNS module's shared context, runs its start-up work and writes the in-memory records
 * to the record file. initialize_dns makes the storage directory, loads stored records into the
 * store when storage is enabled, then builds the device tables. persist_dns_records copies the
 * store under its mutex inside the file lock and writes the copy after that mutex is released, so
 * writers reach the file in copy order. save_dns_records adds logging of the outcome, and
 * copy_dns_records_and_names copies records and host names under their separate locks for replies.
 */
#include "modules/dns/dns_context.hpp"

#include <fmt/format.h>

#include "device/hostname_bindings.hpp"
#include "modules/dns/capture_time.hpp"
#include "modules/dns/dns_file.hpp"
#include "utils/log.hpp"
#include "utils/move_aside.hpp"

namespace mp {

DnsContext make_dns_context(const Config& options, std::optional<OwnedFd> ring_buffer,
                            std::shared_ptr<HostnameBindings> bindings,
                            std::shared_ptr<SharedEbpf> ebpf,
                            std::shared_ptr<DnsDeviceDirectory> devices,
                            std::shared_ptr<const Clock> clock) {
  // The store starts empty and stop_requested starts empty, which means a load never ends early
  // unless the caller sets it before initialize_dns.
  return DnsContext{
      .options = options,
      .ring_buffer = std::move(ring_buffer),
      .dns_queries = std::make_shared<DnsQueryStore>(),
      .hostname_bindings = std::move(bindings),
      .ebpf = std::move(ebpf),
      .devices = std::move(devices),
      .file_mutex = std::make_shared<std::mutex>(),
      .clock = std::move(clock),
      .stop_requested = {},
  };
}

Result<void> initialize_dns(DnsContext& context) {
  const auto& data_dir = context.options.common.data_dir;
  if (auto made = init_dns_storage(data_dir); !made) return made;
  const auto log = logging::get(logging::kMonitor);
  if (context.options.dns.dns_enable_storage) {
    auto loaded = load_dns_records(data_dir, context.options.dns.dns_max_records,
                                   read_monotonic_epoch_ns(), context.stop_requested);
    // A stop is told apart from a damaged file only by its message text, so only the other load
    // failures move the file aside.
    if (!loaded && loaded.error().message() == kDnsLoadStopped) {
      // The daemon stops before it serves: what was read is dropped, and no save of this run
      // may replace the file with less than it holds.
      context.options.dns.dns_enable_storage = false;
      log->info("{}; the file is kept for the next start", kDnsLoadStopped);
    } else if (loaded) {
      std::lock_guard lock(context.dns_queries->mutex);
      context.dns_queries->records = DnsStoredRecords(DnsRecordList(std::move(*loaded)));
      log->info("Loaded {} DNS records from storage", context.dns_queries->records.size());
    } else {
      // The clock gives the milliseconds passed along here; without a clock 0 is passed.
      set_unreadable_file_aside(
          *log,
          fmt::format("Failed to load DNS records from storage: {}, starting with empty records",
                      format_error_inline(loaded.error())),
          dns_records_path(data_dir), "DNS records", context.clock ? epoch_ms(*context.clock) : 0);
    }
  }
  // The device tables are built whether or not storage is enabled, blocking this thread while they
  // build.
  if (context.devices) context.devices->refresh_blocking();
  return {};
}

Result<std::size_t> persist_dns_records(const DnsContext& context,
                                        const std::function<void()>& between_copy_and_write) {
  // The copy is taken under the file lock: copies then reach the file in the order they were
  // taken, so an older periodic copy can never overwrite what a later persist already wrote.
  std::lock_guard writer(*context.file_mutex);
  DnsRecordList copy;
  {
    std::lock_guard lock(context.dns_queries->mutex);
    // The store's lock ends with this block, so the write below runs without holding it.
    copy = context.dns_queries->records;
  }
  // The hook runs while the file lock is held but the store lock is free.
  if (between_copy_and_write) between_copy_and_write();
  auto written = write_dns_records(context.options.common.data_dir, copy,
                                   context.options.dns.dns_max_records, read_monotonic_epoch_ns());
  if (!written) return std::unexpected(written.error());
  return copy.size();
}

Result<void> save_dns_records(const DnsContext& context,
                              const std::function<void()>& between_copy_and_write) {
  const auto log = logging::get(logging::kMonitorDns);
  auto saved = persist_dns_records(context, between_copy_and_write);
  // Taken after persist returns, so it serialises the periodic and the stop save's updates of the
  // shared failure log without holding the file lock.
  std::lock_guard failures(context.save_failures->mutex);
  if (!saved) {
    context.save_failures->log.failed(fmt::format("Failed to save DNS records to storage: {}",
                                                  format_error_inline(saved.error())));
    return std::unexpected(saved.error());
  }
  context.save_failures->log.succeeded();
  log->debug("Successfully saved {} DNS records to storage", *saved);
  return {};
}

DnsRecordsView copy_dns_records_and_names(const DnsContext& context) {
  DnsRecordsView view;
  {
    std::lock_guard lock(context.dns_queries->mutex);
    view.records = context.dns_queries->records;
  }
  if (context.hostname_bindings) {
    ReadLock lock(context.hostname_bindings->mutex);
    // Without bindings the view's names stay empty.
    view.names = context.hostname_bindings->names;
  }
  return view;
}

}  // namespace mp
