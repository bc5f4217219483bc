#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ebpf/tc_hook.hpp"
#include "utils/error.hpp"

namespace mp {

// A direct-action "bpf" classifier filter on one side of an interface's clsact qdisc, owned:
// the destructor deletes exactly this filter (by handle and priority) unless it is found gone,
// and never the qdisc, where other programs' filters may live.
class NetlinkFilter {
 public:
  // Attaches exclusively with handle 0 (the kernel picks it); priority 0 lets the kernel
  // choose one too.
  static Result<NetlinkFilter> attach(int program_fd, int ifindex, TcHook hook,
                                      std::uint16_t priority);

  NetlinkFilter(NetlinkFilter&& other) noexcept;
  NetlinkFilter& operator=(NetlinkFilter&& other) noexcept;
  NetlinkFilter(const NetlinkFilter&) = delete;
  NetlinkFilter& operator=(const NetlinkFilter&) = delete;
  ~NetlinkFilter();

  std::uint32_t handle() const { return handle_; }
  std::uint16_t priority() const { return priority_; }

  // Whether this very filter (interface index, handle, priority and our program) is still on
  // its hook. It is not once the interface is deleted, or another tool deleted the filter or
  // the clsact qdisc under it; a renamed interface keeps its index and the filter.
  Result<bool> on_hook() const;

 private:
  NetlinkFilter(int ifindex, TcHook hook, std::uint32_t handle, std::uint16_t priority,
                std::uint32_t program_id)
      : ifindex_(ifindex),
        hook_(hook),
        handle_(handle),
        priority_(priority),
        program_id_(program_id) {}
  void detach() noexcept;

  int ifindex_ = 0;
  TcHook hook_ = TcHook::ingress;
  std::uint32_t handle_ = 0;
  std::uint16_t priority_ = 0;
  std::uint32_t program_id_ = 0;
};

// Adds a clsact qdisc to the interface; fails (EEXIST) when one is there already.
Result<void> add_clsact_qdisc(int ifindex);

// The kind of the qdisc at the interface's clsact handle (ffff:), the one place clsact and the
// legacy ingress qdisc both take; none when there is no qdisc there.
Result<std::optional<std::string>> qdisc_kind_at_clsact_handle(int ifindex);

// One classifier filter as the kernel lists it.
struct TcFilterInfo {
  std::uint32_t handle = 0;
  std::uint16_t priority = 0;
  std::string kind;  // "bpf" for ours
  std::string name;  // the bpf filter's name, "<program>:[<id>]" when attached by program fd
  std::uint32_t program_id = 0;
};

// The filters of one clsact side, in the order the kernel lists them.
Result<std::vector<TcFilterInfo>> list_tc_filters(int ifindex, TcHook hook);

// Deletes the "bpf" filters whose program name is one of `programs`; returns how many went.
// Filters survive a killed process and would keep running with frozen maps beside a new one.
Result<std::size_t> remove_filters_of_programs(int ifindex, TcHook hook,
                                               const std::vector<std::string_view>& programs);

}  // namespace mp
