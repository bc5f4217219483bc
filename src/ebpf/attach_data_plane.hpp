#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "ebpf/ebpf_object.hpp"
#include "ebpf/shared_ebpf.hpp"
#include "ebpf/tc_settings.hpp"
#include "runtime/blocking.hpp"
#include "utils/error.hpp"

namespace mp {

inline constexpr int kLoadAttempts = 3;
inline constexpr std::chrono::milliseconds kLoadRetryPause{3000};

// One attempt at loading an object: the embedded data plane in the daemon.
using ObjectLoadAttempt = std::function<std::expected<EbpfObject, ObjectLoadFailure>()>;

// Up to kLoadAttempts attempts, each run on `blocking`, `pause` apart (a timer, so no runtime
// worker waits): a refused program is retried, with a warning naming it and the attempt; a
// failure of the object itself is final at once.
asio::awaitable<Result<EbpfObject>> load_with_retry(std::shared_ptr<BlockingPool> blocking,
                                                    ObjectLoadAttempt attempt,
                                                    std::chrono::milliseconds pause);

// The data plane loaded and both programs attached, not yet shared: the next start-up stage
// takes its configuration maps out before wrapping it as SharedEbpf.
struct AttachedDataPlane {
  EbpfObject object;
  TcAttachment ingress;
  TcAttachment egress;
};

// Raises the locked-memory limit, picks the tc backend, loads the embedded object (at most
// three attempts, 3 s apart, the pauses and loads kept off the runtime workers) and attaches
// wemb_ingress, then wemb_egress, on `iface` as `tc` asks. A failure releases whatever was made.
asio::awaitable<Result<AttachedDataPlane>> load_and_attach_data_plane(
    std::string iface, TcSettings tc, std::shared_ptr<BlockingPool> blocking);

}  // namespace mp
