#include "ebpf/attach_data_plane.hpp"

#include <net/if.h>
#include <sys/resource.h>

#include <cerrno>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "ebpf/dataplane_records.hpp"
#include "ebpf/tc_backend_choice.hpp"
#include "runtime/wake_timer.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

void raise_locked_memory_limit() {
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (const int ret = ::setrlimit(RLIMIT_MEMLOCK, &unlimited); ret != 0) {
    logging::get(logging::kEbpf)->debug("remove limit on locked memory failed, ret is: {}", ret);
  }
}

struct HookPlan {
  TcHook hook;
  std::string_view program;
  std::string_view missing_text;
  std::string_view side;  // "ingress" / "egress" in messages
  std::optional<std::uint32_t> anchor;
};

Result<TcAttachment> attach_one(const ProgramLookup& programs, const HookPlan& plan,
                                ResolvedBackend backend, const TcSettings& tc,
                                const std::string& iface, int ifindex) {
  auto program = programs(plan.program);
  if (!program) return fail(std::string(plan.missing_text));
  if (program->type != BPF_PROG_TYPE_SCHED_CLS) {
    return fail(
        fmt::format("Failed to convert to SchedClassifier: program type {} is not a tc "
                    "classifier",
                    static_cast<int>(program->type)));
  }
  auto attach_error = [&](const Error& error) {
    return fail(fmt::format("Failed to attach shared {} program to {}: {}", plan.side, iface,
                            error.message()));
  };
  auto attached = [&]() -> Result<TcAttachment> {
    if (backend == ResolvedBackend::tcx) {
      auto placement = tcx_placement(tc.order, plan.hook, plan.anchor);
      if (!placement) return std::unexpected(placement.error());
      if (ifindex == 0) return attach_error(Error(os_error_text(ENODEV)));
      auto link = TcxLink::attach(program->fd, ifindex, plan.hook, *placement);
      if (!link) return attach_error(link.error());
      return TcAttachment(std::move(*link));
    }
    if (ifindex == 0) return attach_error(Error(os_error_text(ENODEV)));
    auto filter = NetlinkFilter::attach(program->fd, ifindex, plan.hook,
                                        netlink_priority_for(tc.order, tc.netlink_priority));
    if (!filter) return attach_error(filter.error());
    return TcAttachment(std::move(*filter));
  }();
  return attached;
}

void log_attached(const HookPlan& plan, const std::string& iface) {
  logging::get(logging::kEbpfShared)
      ->info("Shared {} program successfully attached to {}", plan.side, iface);
}

std::string backend_options_text(ResolvedBackend backend, const TcSettings& tc) {
  auto number = [](auto value) { return value ? fmt::format("{}", *value) : std::string("none"); };
  if (backend == ResolvedBackend::tcx) {
    return fmt::format("tcx_anchor_ingress_id={},tcx_anchor_egress_id={}",
                       number(tc.anchor_ingress_id), number(tc.anchor_egress_id));
  }
  return fmt::format("netlink_priority={}", tc.netlink_priority
                                                ? fmt::format("{}", *tc.netlink_priority)
                                                : std::string("derived_from_order"));
}

// Filters outlive a killed daemon and keep counting into maps nobody reads; a restart would
// add a second pair beside them. Ours are recognised by program name.
void remove_leftover_filters(int ifindex, const std::string& iface) {
  const auto log = logging::get(logging::kEbpfShared);
  for (auto hook : {TcHook::ingress, TcHook::egress}) {
    auto removed = remove_filters_of_programs(ifindex, hook, {kIngressProgram, kEgressProgram});
    if (!removed) {
      log->debug("Could not check {} for leftover filters: {}", iface, removed.error().message());
    } else if (*removed > 0) {
      log->warn("Removed {} leftover filter(s) of our programs from the {} hook of {}", *removed,
                hook == TcHook::ingress ? "ingress" : "egress", iface);
    }
  }
}

HookPlan plan_of(TcHook hook, const TcSettings& tc) {
  if (hook == TcHook::ingress) {
    return {TcHook::ingress, kIngressProgram, "Marrowtide ingress program not found in eBPF object",
            "ingress", tc.anchor_ingress_id};
  }
  return {TcHook::egress, kEgressProgram, "Marrowtide egress program not found in eBPF object",
          "egress", tc.anchor_egress_id};
}

// Attaches our program to each hook of `hooks` that lacks it, ingress first, and logs each
// success as it comes; a hook that still holds its program is neither touched nor logged, so it
// keeps counting and enforcing while the other one is put back. A start stops at the first
// failure (its caller gives up the lot); a re-attach goes on to the next hook, since one hook that
// cannot take its program (another tool's filter at our fixed priority) must not keep the other
// one off, and reports the first failure. The result is the hooks it attached. The qdisc, then
// each hook with its line, is one step of `unless_stopping` (for a re-attach the stop may
// overtake): a step comes before the stop begins, which waits for it, or not at all, and once
// the stop has begun nothing more goes on and the result is a failure.
Result<std::vector<TcHook>> attach_missing_programs(const ProgramLookup& programs,
                                                    ResolvedBackend backend, const TcSettings& tc,
                                                    DataPlaneHooks& hooks, AttachOccasion occasion,
                                                    const UnlessStopping& unless_stopping = {}) {
  const auto before_stop = [&unless_stopping](const std::function<void()>& step) {
    return run_unless_stopping(unless_stopping, step);
  };
  const auto& iface = hooks.iface();
  const int ifindex = hooks.ifindex();
  const auto missing = hooks.missing();
  if (!missing) {
    return fail(fmt::format("Could not tell which hooks of {} lack their classifier: {}", iface,
                            missing.error().message()));
  }
  const auto stopped = [&iface] {
    return fail(fmt::format("Stopped attaching the classifiers to {}", iface));
  };
  if (!missing->empty() && !before_stop([&] {
        if (auto added = add_clsact_qdisc(ifindex); !added) {
          logging::get(logging::kEbpfShared)
              ->debug("Failed to add clsact qdisc (may already exist): {}",
                      added.error().message());
        }
      })) {
    return stopped();
  }
  // Also before tcx links: filters a killed netlink run left would count and limit beside them.
  if (ifindex != 0 && occasion == AttachOccasion::start) remove_leftover_filters(ifindex, iface);

  // The qdisc is looked at before a filter goes on, and again once it is on: a tool that
  // swapped clsact for another qdisc in between put the filter under that one, where the watch's
  // check finds it in place. A swap after the second look takes the filter off with clsact,
  // which that check sees.
  const auto refusal = [&](const HookPlan& plan) -> std::optional<std::string> {
    auto blocked = hooks_blocked(backend, iface, ifindex);
    if (!blocked) return std::nullopt;
    return fmt::format("Failed to attach shared {} program to {}: {}", plan.side, iface, *blocked);
  };
  Result<void> first_failure;
  std::vector<TcHook> attached_hooks;
  for (const auto hook : *missing) {
    const auto plan = plan_of(hook, tc);
    Result<void> attached;
    // The attach and its line are one step: each comes before the stop begins, or not at all.
    const bool ran = before_stop([&] {
      attached = hooks.attach_anew(hook, [&]() -> Result<TcAttachment> {
        if (auto refused = refusal(plan)) return fail(*refused);
        auto attachment = attach_one(programs, plan, backend, tc, iface, ifindex);
        if (!attachment) return std::unexpected(attachment.error());
        if (auto refused = refusal(plan)) return fail(*refused);
        return attachment;
      });
      if (attached) log_attached(plan, iface);
    });
    if (!ran) return stopped();
    if (!attached) {
      if (occasion == AttachOccasion::start) return std::unexpected(attached.error());
      if (first_failure) first_failure = std::move(attached);
      continue;
    }
    attached_hooks.push_back(hook);
  }
  if (!first_failure) return std::unexpected(first_failure.error());
  return attached_hooks;
}

}  // namespace

std::optional<std::string> hooks_blocked(ResolvedBackend backend, const std::string& iface,
                                         int ifindex) {
  if (backend != ResolvedBackend::netlink || ifindex == 0) return std::nullopt;
  const auto kind = qdisc_kind_at_clsact_handle(ifindex);
  if (!kind) {
    logging::get(logging::kEbpfShared)
        ->debug("Could not read the qdisc at ffff: of {}: {}", iface, kind.error().message());
    return std::nullopt;
  }
  if (!*kind || **kind == "clsact") return std::nullopt;
  return fmt::format(
      "the qdisc at ffff: of {} is {}, not clsact: the netlink backend needs clsact there", iface,
      **kind);
}

Result<DataPlaneHooks> attach_programs(const ProgramLookup& programs, ResolvedBackend backend,
                                       const TcSettings& tc, const std::string& iface, int ifindex,
                                       AttachOccasion occasion) {
  DataPlaneHooks hooks(iface, ifindex);
  if (auto attached = attach_missing_programs(programs, backend, tc, hooks, occasion); !attached) {
    return std::unexpected(attached.error());
  }
  return hooks;
}

Result<std::vector<TcHook>> attach_programs_again(const ProgramLookup& programs,
                                                  ResolvedBackend backend, const TcSettings& tc,
                                                  DataPlaneHooks& hooks, int ifindex,
                                                  const UnlessStopping& unless_stopping) {
  // An interface of that name with another index is a new one: the hooks went with the old
  // interface (or stay on it under another name, and come off it here).
  if (hooks.ifindex() != ifindex) hooks = DataPlaneHooks(hooks.iface(), ifindex);
  return attach_missing_programs(programs, backend, tc, hooks, AttachOccasion::again,
                                 unless_stopping);
}

// libbpf loads the maps and every program of an object in one step, so one attempt is a fresh
// open and load of the whole object. A failure of the object itself (parsing, maps) is final;
// a program the kernel refused, with or without a verifier log, is retried, and the attempt is
// counted and reported for that program.
asio::awaitable<Result<EbpfObject>> load_with_retry(std::shared_ptr<BlockingPool> blocking,
                                                    ObjectLoadAttempt attempt_load,
                                                    std::chrono::milliseconds pause,
                                                    std::shared_ptr<const ShutdownNotifier> stop) {
  const auto stopping = [&stop] { return stop && stop->notified(); };
  const auto stopped = [] { return fail("Loading stopped: the daemon is stopping"); };
  const auto log = logging::get(logging::kEbpfShared);
  std::string program;
  std::string last_error;
  for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
    // Wrapped in optional: a coroutine's result must be default-constructible.
    auto attempt_result =
        co_await run_blocking(*blocking, [&attempt_load] { return std::optional(attempt_load()); });
    auto& loaded = *attempt_result;
    if (loaded) {
      // Loaded after a stop came: nothing goes on the hooks after the stop.
      if (stopping()) co_return stopped();
      co_return std::move(*loaded);
    }
    last_error = format_error_inline(loaded.error().error);
    if (loaded.error().program.empty()) {
      co_return fail(fmt::format("Failed to load eBPF program: {}", last_error));
    }
    program = loaded.error().program;
    log->warn("Failed to load {} (attempt {}/{}): {}", program, attempt, kLoadAttempts, last_error);
    if (attempt < kLoadAttempts) {
      const WakeTimer timer(co_await asio::this_coro::executor);
      if (stop) stop->wake_on_notify(timer);
      const auto until = WakeTimer::TimePoint::clock::now() + pause;
      while (!stopping() && WakeTimer::TimePoint::clock::now() < until) {
        co_await timer.sleep_until(until);
      }
      if (stopping()) co_return stopped();
    }
  }
  co_return fail(
      fmt::format("Failed to load {} after {} retries: {}", program, kLoadAttempts, last_error));
}

asio::awaitable<Result<AttachedDataPlane>> load_and_attach_data_plane(
    std::string iface, TcSettings tc, std::shared_ptr<BlockingPool> blocking,
    std::shared_ptr<const ShutdownNotifier> stop) {
  logging::get(logging::kCommand)->info("Loading shared eBPF programs (ingress and egress)...");
  raise_locked_memory_limit();

  auto backend =
      resolve_tc_backend(tc.backend, kernel_supports_tcx(), tc.order, tc.netlink_priority);
  if (!backend) co_return std::unexpected(backend.error());

  const auto log = logging::get(logging::kEbpfShared);
  log->info(
      "Loading shared eBPF programs for interface {} with TC order {} (requested backend: {}, "
      "resolved backend: {})",
      iface, tc_order_name(tc.order), tc_backend_name(tc.backend), resolved_backend_name(*backend));

  ObjectLoadAttempt load_embedded = [] { return EbpfObject::try_open_and_load(); };
  auto object = co_await load_with_retry(blocking, std::move(load_embedded), kLoadRetryPause,
                                         std::move(stop));
  if (!object) co_return std::unexpected(object.error());

  const int ifindex = static_cast<int>(::if_nametoindex(iface.c_str()));
  const ProgramLookup programs = [&object](std::string_view name) { return object->program(name); };
  auto hooks = attach_programs(programs, *backend, tc, iface, ifindex, AttachOccasion::start);
  if (!hooks) co_return std::unexpected(hooks.error());

  log->info(
      "Shared eBPF programs loaded and attached. DNS and traffic modules share the same ingress "
      "and egress hooks.");
  if (log->should_log(spdlog::level::info)) {
    log->info("TC backend options: {}", backend_options_text(*backend, tc));
  }
  co_return AttachedDataPlane{std::move(*object), std::move(*hooks), *backend};
}

}  // namespace mp
