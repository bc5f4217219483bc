#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ebpf/ebpf_object.hpp"
#include "ebpf/shared_ebpf.hpp"
#include "ebpf/tc_backend_choice.hpp"
#include "ebpf/tc_settings.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/unless_stopping.hpp"
#include "utils/error.hpp"

namespace mp {

inline constexpr int kLoadAttempts = 3;
inline constexpr std::chrono::milliseconds kLoadRetryPause{3000};

// One attempt at loading an object: the embedded data plane in the daemon.
using ObjectLoadAttempt = std::function<std::expected<EbpfObject, ObjectLoadFailure>()>;

// Up to kLoadAttempts attempts, each run on `blocking`, `pause` apart (a timer, so no runtime
// worker waits): a refused program is retried, with a warning naming it and the attempt; a
// failure of the object itself is final at once. A stop (when `stop` is given) ends the pause
// and makes no further attempt, and drops what an attempt it came during loaded: the result is
// then an error.
asio::awaitable<Result<EbpfObject>> load_with_retry(
    std::shared_ptr<BlockingPool> blocking, ObjectLoadAttempt attempt,
    std::chrono::milliseconds pause, std::shared_ptr<const ShutdownNotifier> stop = nullptr);

// Where the programs come from: the object at start-up, the shared data plane later.
using ProgramLookup = std::function<Result<ProgramInfo>(std::string_view)>;

// What an attach is for. At the start the caller holds the interface's lease, which says that
// no live instance of ours runs on the interface: every filter of our programs already on the
// hooks is a killed run's (netlink filters outlive their process) and is removed first. Again,
// when the watch puts the classifiers back, nothing is removed. Either way each hook's success is
// logged as it comes, for the hooks that lacked their program only: a retry that keeps failing
// on one hook logs no success for it, and the other hook's, which stays on, once.
enum class AttachOccasion { start, again };

// Why the hooks of `iface` (index `ifindex`) cannot take our classifiers now: with the netlink
// backend, a qdisc other than clsact at clsact's handle (the legacy ingress qdisc takes filters
// for either side and runs them all on ingress), named in the text. None with tcx, whose links
// hang on no qdisc, with clsact or no qdisc there, and when the qdisc cannot be read (the
// attach then says what fails).
std::optional<std::string> hooks_blocked(ResolvedBackend backend, const std::string& iface,
                                         int ifindex);

// Adds the clsact qdisc (an existing one is fine), removes the filters of ours a killed run
// left (at the start), and attaches wemb_ingress, then wemb_egress, on `iface` (index `ifindex`)
// with `backend` as `tc` asks. Hooks that cannot take our filters (hooks_blocked), before a filter
// goes on or once it is on, fail the attach, and a failure takes off what it attached.
Result<DataPlaneHooks> attach_programs(const ProgramLookup& programs, ResolvedBackend backend,
                                       const TcSettings& tc, const std::string& iface, int ifindex,
                                       AttachOccasion occasion);

// Puts the classifiers back on the interface with index `ifindex` as attach_programs() does
// again, but only on the hooks of `hooks` that lack them: a hook whose program another tool left
// in place keeps it (the same filter or link), and a hook that cannot take its program again
// neither takes the other one off nor keeps it from going back on. A new interface of the name
// (another index) gets both, in place of those that went with the old one. The result is the
// hooks it put a program back on, or the first failure; what was attached stays, and the next
// call adds the rest. The qdisc's creation, and each hook's attach with its line, goes through
// `unless_stopping`: a step the stop finds under way comes before it, and once the daemon's stop
// has begun no further hook is attached and none is logged, and the result is a failure.
Result<std::vector<TcHook>> attach_programs_again(const ProgramLookup& programs,
                                                  ResolvedBackend backend, const TcSettings& tc,
                                                  DataPlaneHooks& hooks, int ifindex,
                                                  const UnlessStopping& unless_stopping);

// The data plane loaded and both programs attached, not yet shared: the next start-up stage
// takes its configuration maps out before wrapping it as SharedEbpf. `backend` is kept so a
// recreated interface gets the programs the same way.
struct AttachedDataPlane {
  EbpfObject object;
  DataPlaneHooks hooks;
  ResolvedBackend backend;
};

// Raises the locked-memory limit, picks the tc backend, loads the embedded object (at most
// three attempts, 3 s apart, the pauses and loads kept off the runtime workers; a stop ends the
// attempts) and attaches wemb_ingress, then wemb_egress, on `iface` as `tc` asks, as a start
// (the caller holds the interface's lease). A failure releases whatever was made.
asio::awaitable<Result<AttachedDataPlane>> load_and_attach_data_plane(
    std::string iface, TcSettings tc, std::shared_ptr<BlockingPool> blocking,
    std::shared_ptr<const ShutdownNotifier> stop);

}  // namespace mp
