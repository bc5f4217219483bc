#include "ebpf/interface_watch.hpp"

#include <asio/this_coro.hpp>

#include "runtime/blocking_or_stop.hpp"
#include "runtime/task_wait.hpp"
#include "utils/log.hpp"

namespace mp {

InterfaceWatch::InterfaceWatch(std::string iface, int attached_ifindex, InterfaceWatchIo io)
    : iface_(std::move(iface)),
      io_(std::move(io)),
      attached_ifindex_(attached_ifindex),
      reattach_failures_(logging::kEbpfShared,
                         fmt::format("Classifiers attached to {} again", iface_)) {}

void InterfaceWatch::check() {
  const auto log = logging::get(logging::kEbpfShared);
  const int ifindex = io_.index_of(iface_);
  if (attached_ifindex_ != 0) {
    if (ifindex == attached_ifindex_) return;
    // The hooks are not detached: they went with the old interface.
    log->error(
        "Interface {} disappeared: its traffic is not counted, limited or captured until it "
        "returns",
        iface_);
    attached_ifindex_ = 0;
    subnets_written_for_ = 0;
    set_problem(fmt::format("interface {} is gone: its classifiers are detached", iface_));
  }
  if (ifindex == 0) return;

  if (subnets_written_for_ != ifindex) {
    // Like start-up, the classifiers wait for an IPv4 address: without one the subnet maps
    // cannot tell LAN from WAN. A recreated bridge gets its address a moment after it appears.
    auto info = io_.read_info(iface_);
    if (!info) {
      log->debug("Interface {} exists again but has no IPv4 address yet: {}", iface_,
                 format_error_inline(info.error()));
      return;
    }
    if (auto written = io_.write_subnets(*info); !written) {
      reattach_failures_.failed(fmt::format("Failed to reconfigure the subnet maps for {}: {}",
                                            iface_, format_error_inline(written.error())));
      return;
    }
    subnets_written_for_ = ifindex;
  }
  if (auto attached = io_.attach(ifindex); !attached) {
    reattach_failures_.failed(fmt::format("Failed to attach the classifiers to {} again: {}",
                                          iface_, format_error_inline(attached.error())));
    return;
  }
  reattach_failures_.succeeded();
  attached_ifindex_ = ifindex;
  set_problem(std::nullopt);
  log->info("Interface {} is back (index {}): classifiers attached again", iface_, ifindex);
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
    if (!co_await run_blocking_or_stop(*blocking, *notifier, std::move(check))) co_return;
  }
}

}  // namespace mp
