#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ebpf/loader_log.hpp"
#include "ebpf/tc_hook.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/unless_stopping.hpp"
#include "utils/error.hpp"
#include "utils/interface_info.hpp"
#include "utils/repeated_failure_log.hpp"

namespace mp {

// What the watch needs of the system.
struct InterfaceWatchIo {
  // The interface's index now, 0 when no interface has that name.
  std::function<int(const std::string& iface)> index_of;
  // Its addresses; an error while it has no IPv4 address yet.
  std::function<Result<InterfaceInfo>(const std::string& iface)> read_info;
  // Rewrites the subnet maps from the addresses (nothing to do without the traffic module).
  std::function<Result<void>(const InterfaceInfo& info)> write_subnets;
  // Attaches the classifiers to the hooks of the interface with this index that lack them, as
  // at start-up (the clsact qdisc too), as the data plane's hooks; a classifier still on its
  // hook stays as it is. The hooks it put a classifier back on.
  std::function<Result<std::vector<TcHook>>(int ifindex)> attach;
  // The hooks of the attached interface that another tool took our classifier off.
  std::function<Result<std::vector<TcHook>>()> missing_hooks;
  // Why the hooks of the interface with this index cannot take the classifiers now (another
  // qdisc in clsact's place), or none.
  std::function<std::optional<std::string>(int ifindex)> hooks_blocked;
  // Runs a step unless the daemon's stop has begun (none: always): every line of the watch goes
  // through it, so that none follows the stop's lines.
  UnlessStopping unless_stopping;
};

// Keeps the classifiers on the LAN interface when it is deleted and created again (a network
// reload recreates a router's bridge; the hooks go with the old interface), and when another
// tool takes them off its hooks (deletes the clsact qdisc or a filter, detaches a tcx link).
// The maps stay as they are across the gap, so counters, limits and quotas carry on where
// they were.
class InterfaceWatch {
 public:
  InterfaceWatch(std::string iface, int attached_ifindex, InterfaceWatchIo io);

  // One look at the interface. An interface whose index is not the one the classifiers are on
  // is gone (logged once, at error); an interface of that name with a new index that has an
  // IPv4 address gets the subnet maps written from its addresses, then the classifiers, and
  // a failure is retried at the next check; one that left hooks without them while the interface
  // stays makes it the attached interface, with those missing. While the interface stays, a
  // classifier missing from its hook is logged once, at error, and attached again at once, and at
  // each check until that succeeds; the other one stays on its hook meanwhile. Each look finds
  // which are missing: one found missing that was not is logged (with all missing then), health
  // names those missing after the attempt, and the line once they are back names those the attach
  // put back. Hooks that cannot take the classifiers get none (health names why) until they can.
  // Once the daemon is stopping, a check starts nothing more (no look, no attach) and logs nothing:
  // a check under way at the stop ends at its next step, and what its attach did is not reported.
  // Not thread-safe: one caller at a time.
  void check();

  // The reason health reports while the classifiers are not on the interface; none once they
  // are. Safe from any thread.
  std::optional<std::string> problem() const;

 private:
  // Logs what `lines` logs unless the stop has begun; whether it did.
  bool report(const std::function<void()>& lines) const;
  bool stopping() const;
  void check_hooks(int ifindex);
  // Attaches the missing classifiers to `ifindex` and clears the problem: the hooks it put a
  // classifier back on. A failure goes to the run of re-attach failures, with the loader's lines
  // of the attempt, leaves `unattached()` as the problem (or why the hooks cannot take the
  // classifiers), and the next check tries again. `unattached` may change what the watch holds
  // (returned_problem does) before it gives its reason.
  std::optional<std::vector<TcHook>> attach_again(int ifindex,
                                                  const std::function<std::string()>& unattached);
  void attach_failed(const std::string& line, const std::vector<LoaderLine>& loader_lines);
  void set_problem(std::optional<std::string> problem);
  // What health says while the classifiers are off a gone interface, or off hooks another tool
  // emptied.
  std::string gone_problem() const;
  std::string lost_problem() const;
  // After a failed attach to the returned interface with index `ifindex`: while it is still
  // there, it becomes the attached one with the hooks the attach left without a classifier lost
  // (logged as a hook taken off is, and put back by later looks), and that is the reason; an
  // interface gone again, or hooks that cannot be read, leave it gone.
  std::string returned_problem(int ifindex);
  // The error line of the classifiers in `lost_`.
  void log_lost() const;

  const std::string iface_;
  const InterfaceWatchIo io_;
  int attached_ifindex_;                  // 0 while the classifiers are on no interface
  std::vector<TcHook> lost_;              // taken off by another tool, as the last look found
  int subnets_written_for_ = 0;           // a returned interface whose maps were rewritten
  RepeatedFailureLog reattach_failures_;  // one run of failures per returned interface
  mutable std::mutex problem_mutex_;
  std::optional<std::string> problem_;
};

// A deleted interface or a classifier taken off its hook is noticed within this period, and
// the classifiers are attached again within it: long enough to cost nothing (one ioctl and a
// look at each hook), short enough that a network reload leaves traffic unlimited only for
// about a second.
inline constexpr std::chrono::milliseconds kInterfaceWatchPeriod{1000};

// Runs `watch.check()` on `blocking` every `period` (missed ticks skipped) until notified. A
// check under way when the stop comes is waited for (it ends at its next step, see check()), so
// that once this returns nothing of the watch touches the hooks or the log: the data plane can
// be released. A check that has not begun by then never runs.
asio::awaitable<void> watch_interface(std::shared_ptr<InterfaceWatch> watch,
                                      std::shared_ptr<BlockingPool> blocking,
                                      std::shared_ptr<ShutdownNotifier> notifier,
                                      std::chrono::milliseconds period = kInterfaceWatchPeriod);

}  // namespace mp
