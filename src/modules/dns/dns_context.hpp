#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.hpp"
#include "modules/dns/device_directory.hpp"
#include "modules/dns/dns_store.hpp"
#include "utils/clock.hpp"
#include "utils/log.hpp"
#include "utils/owned_fd.hpp"
#include "utils/repeated_failure_log.hpp"

namespace mp {

struct HostnameBindings;
class SharedEbpf;

struct DnsSaveFailures {
  std::mutex mutex;
  RepeatedFailureLog log{logging::kMonitorDns, "DNS records saved again"};
};

// Everything the DNS module works on; its loop, its stop work and its route handlers reach the
// same shared stores.
struct DnsContext {
  Config options;
  // WEMB_DNS_DATA, taken out of the data plane before it was shared; the loop opens its reader.
  std::optional<OwnedFd> ring_buffer;
  std::shared_ptr<DnsQueryStore> dns_queries;
  std::shared_ptr<HostnameBindings> hostname_bindings;
  // Keeps the programs attached while only the DNS module holds the data plane.
  std::shared_ptr<SharedEbpf> ebpf;
  std::shared_ptr<DnsDeviceDirectory> devices;
  // One writer of queries.jsonl at a time: the periodic save, the stop save and the persist
  // endpoint share its temporary file. Taken before `dns_queries->mutex`, never after it.
  std::shared_ptr<std::mutex> file_mutex;
  std::shared_ptr<const Clock> clock;
  // The periodic and the stop saves' failures: on a full disk every flush fails the same way.
  std::shared_ptr<DnsSaveFailures> save_failures = std::make_shared<DnsSaveFailures>();
  // Whether the daemon is stopping: a long load of the stored records ends early. None: never.
  std::function<bool()> stop_requested;
};

// The records and the host names as they stand, each copied under its own lock (the store's
// first, as the lock order has it), so that a reply is built while the drain goes on.
struct DnsRecordsView {
  DnsRecordList records;
  std::map<MacAddress, std::string> names;
};
DnsRecordsView copy_dns_records_and_names(const DnsContext& context);

// The context with an empty store (nothing reserved, whatever --dns-max-records says).
DnsContext make_dns_context(const Config& options, std::optional<OwnedFd> ring_buffer,
                            std::shared_ptr<HostnameBindings> bindings,
                            std::shared_ptr<SharedEbpf> ebpf,
                            std::shared_ptr<DnsDeviceDirectory> devices,
                            std::shared_ptr<const Clock> clock);

// The start-up work: the storage directory always, then with --dns-enable-storage the stored
// records (an unreadable file is moved aside first, so no save can replace it), and the device
// tables. Only a directory that cannot be made is an error.
Result<void> initialize_dns(DnsContext& context);

// Copies the store under its lock and writes the copy without it, one writer at a time, the
// copy taken inside the writer's turn. Returns how many records were copied; errors as
// write_dns_records. `between_copy_and_write` lets a test hold a writer at that point.
Result<std::size_t> persist_dns_records(const DnsContext& context,
                                        const std::function<void()>& between_copy_and_write = {});

// The loop's and the stop's save: persist_dns_records with its outcome logged; the error is
// also returned, for the stop to report.
Result<void> save_dns_records(const DnsContext& context,
                              const std::function<void()>& between_copy_and_write = {});

}  // namespace mp
