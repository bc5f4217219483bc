#include "ebpf/interface_watch.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "ebpf/loader_log.hpp"
#include "runtime/blocking_or_stop.hpp"
#include "runtime/task_wait.hpp"
#include "runtime/wait_ends.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

// "ingress classifier", "egress classifier" or "ingress and egress classifiers".
std::string classifiers_text(const std::vector<TcHook>& hooks) {
  if (hooks.size() > 1) return "ingress and egress classifiers";
  return fmt::format("{} classifier", hooks.front() == TcHook::ingress ? "ingress" : "egress");
}

}  // namespace

InterfaceWatch::InterfaceWatch(std::string iface, int attached_ifindex, InterfaceWatchIo io)
    : iface_(std::move(iface)),
      io_(std::move(io)),
      attached_ifindex_(attached_ifindex),
      reattach_failures_(logging::kEbpfShared,
                         fmt::format("Classifiers attached to {} again", iface_)) {}

bool InterfaceWatch::report(const std::function<void()>& lines) const {
  return run_unless_stopping(io_.unless_stopping, lines);
}

bool InterfaceWatch::stopping() const {
  return !report([] {});
}

void InterfaceWatch::check() {
  if (stopping()) return;
  const auto log = logging::get(logging::kEbpfShared);
  const int ifindex = io_.index_of(iface_);
  if (attached_ifindex_ != 0) {
    if (ifindex == attached_ifindex_) {
      check_hooks(ifindex);
      return;
    }
    // The hooks are not detached: they went with the old interface.
    const bool reported = report([&] {
      log->error(
          "Interface {} disappeared: its traffic is not counted, limited or captured until it "
          "returns",
          iface_);
    });
    if (!reported) return;
    attached_ifindex_ = 0;
    lost_.clear();
    subnets_written_for_ = 0;
    set_problem(gone_problem());
  }
  if (ifindex == 0) return;

  if (subnets_written_for_ != ifindex) {
    // Like start-up, the classifiers wait for an IPv4 address: without one the subnet maps
    // cannot tell LAN from WAN. A recreated bridge gets its address a moment after it appears.
    auto info = io_.read_info(iface_);
    if (stopping()) return;
    if (!info) {
      report([&] {
        log->debug("Interface {} exists again but has no IPv4 address yet: {}", iface_,
                   format_error_inline(info.error()));
      });
      return;
    }
    if (auto written = io_.write_subnets(*info); !written) {
      report([&] {
        reattach_failures_.failed(fmt::format("Failed to reconfigure the subnet maps for {}: {}",
                                              iface_, format_error_inline(written.error())));
      });
      return;
    }
    subnets_written_for_ = ifindex;
  }
  if (!attach_again(ifindex, [this, ifindex] { return returned_problem(ifindex); })) return;
  attached_ifindex_ = ifindex;
  report([&] {
    log->info("Interface {} is back (index {}): classifiers attached again", iface_, ifindex);
  });
}

// An attach to a returned interface that left hooks without their classifier (another tool's
// filter at our fixed priority on one hook or on both) names them lost while the interface is
// there, as when another tool takes them off: from then on its hooks are watched as those of the
// attached interface, one classifier that went on counts, and the looks that follow put back the
// others. An interface deleted again during the attach is gone; hooks that cannot be read leave
// the classifiers detached, and the next look tries the whole return again.
std::string InterfaceWatch::returned_problem(int ifindex) {
  auto missing = io_.missing_hooks();
  if (!missing || missing->empty() || io_.index_of(iface_) != ifindex) return gone_problem();
  attached_ifindex_ = ifindex;
  lost_ = std::move(*missing);
  report([this] { log_lost(); });
  return lost_problem();
}

void InterfaceWatch::log_lost() const {
  logging::get(logging::kEbpfShared)
      ->error(
          "Interface {} lost its {}: its traffic is not counted, limited or captured until the "
          "classifiers are attached again",
          iface_, classifiers_text(lost_));
}

// Another tool took a classifier off (a tc tool that recreates the clsact qdisc takes both
// netlink filters): that side's traffic passes unclassified, so limits and quotas do not act
// and DNS is not captured there until it is attached again with the start's settings. Each look
// names what it finds, not what the first look of the loss found: a look that straddles the
// tool's change sees one hook go and the next look the other, and a classifier that went back
// on while the other could not follow is no longer named.
void InterfaceWatch::check_hooks(int ifindex) {
  const auto log = logging::get(logging::kEbpfShared);
  auto missing = io_.missing_hooks();
  if (!missing) {
    report([&] {
      log->debug("Could not check the classifiers on {}: {}", iface_,
                 format_error_inline(missing.error()));
    });
    return;
  }
  if (missing->empty() && lost_.empty()) return;
  if (!missing->empty()) {
    const bool newly_lost = std::ranges::any_of(
        *missing, [this](TcHook hook) { return std::ranges::find(lost_, hook) == lost_.end(); });
    lost_ = std::move(*missing);
    if (newly_lost) {
      if (!report([this] { log_lost(); })) return;
      set_problem(lost_problem());
    }
  }
  const auto put_back = attach_again(ifindex, [this] {
    // A classifier the failed attach did put back is no longer named; one taken off since the
    // look is the next look's to report.
    if (auto now = io_.missing_hooks()) {
      auto still = lost_;
      std::erase_if(still,
                    [&](TcHook hook) { return std::ranges::find(*now, hook) == now->end(); });
      if (!still.empty()) lost_ = std::move(still);
    }
    return lost_problem();
  });
  if (!put_back) return;
  // The attach looks at the hooks again under their lock: a hook taken off since this look is
  // among those it put back.
  report([&] {
    log->info("Interface {} has its {} again: classifiers attached again", iface_,
              classifiers_text(put_back->empty() ? lost_ : *put_back));
  });
  lost_.clear();
}

// A qdisc in clsact's place (a tool that swapped clsact for the legacy ingress qdisc) would
// take the filters of both hooks and run them all on ingress: counted twice one way and not
// at all the other. The classifiers stay off until clsact is back or the qdisc is gone.
std::optional<std::vector<TcHook>> InterfaceWatch::attach_again(
    int ifindex, const std::function<std::string()>& unattached) {
  if (stopping()) return std::nullopt;
  if (auto blocked = io_.hooks_blocked(ifindex)) {
    const bool reported = report([&] {
      reattach_failures_.failed(
          fmt::format("Failed to attach the classifiers to {} again: {}", iface_, *blocked));
    });
    if (!reported) return std::nullopt;
    set_problem(fmt::format("interface {} cannot take its classifiers: {}", iface_, *blocked));
    return std::nullopt;
  }
  HeldLoaderLines held;
  auto attached = io_.attach(ifindex);
  const auto loader_lines = held.release();
  // A stop that came during the attach (which then put nothing more on) leaves it and the
  // loader's lines unreported; the stop takes off whatever it put on.
  if (!attached) {
    const bool reported = report([&] {
      attach_failed(fmt::format("Failed to attach the classifiers to {} again: {}", iface_,
                                format_error_inline(attached.error())),
                    loader_lines);
    });
    if (!reported) return std::nullopt;
    set_problem(unattached());
    return std::nullopt;
  }
  const bool reported = report([&] {
    log_loader_lines(loader_lines);
    reattach_failures_.succeeded();
  });
  if (!reported) return std::nullopt;
  set_problem(std::nullopt);
  return std::move(*attached);
}

// The loader's own lines of a refused attach (the kernel's reason for refusing a filter) repeat
// with it every second: they are logged before the first failure of a run, as they came, and
// counted with its repeats. Other lines from the loader are another failure.
void InterfaceWatch::attach_failed(const std::string& line,
                                   const std::vector<LoaderLine>& loader_lines) {
  std::string kind = line;
  for (const auto& loader_line : loader_lines) kind += "\n" + loader_line.text;
  if (!reattach_failures_.repeats(kind)) log_loader_lines(loader_lines);
  reattach_failures_.failed(line, kind);
}

std::string InterfaceWatch::gone_problem() const {
  return fmt::format("interface {} is gone: its classifiers are detached", iface_);
}

std::string InterfaceWatch::lost_problem() const {
  return fmt::format("interface {} lost its {}: its classifiers are not all attached", iface_,
                     classifiers_text(lost_));
}

std::optional<std::string> InterfaceWatch::problem() const {
  std::lock_guard lock(problem_mutex_);
  return problem_;
}

void InterfaceWatch::set_problem(std::optional<std::string> problem) {
  std::lock_guard lock(problem_mutex_);
  problem_ = std::move(problem);
}

asio::awaitable<void> watch_interface(std::shared_ptr<InterfaceWatch> watch,
                                      std::shared_ptr<BlockingPool> blocking,
                                      std::shared_ptr<ShutdownNotifier> notifier,
                                      std::chrono::milliseconds period) {
  const TaskWait wait(co_await asio::this_coro::executor, *notifier);
  IntervalSchedule ticks(std::chrono::steady_clock::now(), period, MissedTicks::skip);
  for (;;) {
    const bool ticked = co_await wait.tick(ticks);
    if (!ticked) co_return;
    auto check = [watch] {
      watch->check();
      return true;
    };
    const WaitEnds unless_not_begun{.any_time = {}, .before_start = {notifier->latch()}};
    if (!co_await run_blocking_unless(*blocking, unless_not_begun, std::move(check))) co_return;
  }
}

}  // namespace mp
