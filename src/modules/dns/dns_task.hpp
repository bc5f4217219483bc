#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "modules/dns/dns_context.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"

namespace mp {

// The DNS module's loop: opens the ring-buffer reader (a failure is logged as "DNS monitoring
// module error: {}" and ends the task), drains the ring every 10 ms on `drain_lane`, and with
// --dns-enable-storage saves the store every --dns-flush-interval seconds (the first save at
// once) on `storage_lane`, which the drain never waits for. At the stop it saves once more
// (storage on) and returns; items still in the ring are left there. The error is that of the
// stop's save (the records captured since the last save are lost).
asio::awaitable<Result<void>> run_dns_module(std::shared_ptr<DnsContext> dns,
                                             BlockingPool& drain_lane, BlockingPool& storage_lane,
                                             const ShutdownNotifier& stop);

}  // namespace mp
