#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ebpf/tc_hook.hpp"
#include "utils/error.hpp"
#include "utils/owned_fd.hpp"

namespace mp::test {

// What sits on an interface's hooks, read the way an operator would check it.

// The names of the programs on a tcx hook, in run order (BPF_PROG_QUERY; bpftool cannot show
// tcx links).
std::vector<std::string> tcx_program_names(const std::string& iface, TcHook hook);

// One "bpf" filter of `tc filter show dev <iface> ingress|egress`.
struct ShownFilter {
  unsigned priority = 0;
  std::string program;  // the filter's name without its ":[id]" suffix
};

// The filters of one clsact side in the order tc lists them (ascending priority).
std::vector<ShownFilter> tc_filters_shown(const std::string& iface, TcHook hook);
// Only their programs' names, in that order.
std::vector<std::string> tc_filter_programs(const std::string& iface, TcHook hook);

// The id of the program called `name` on a tcx hook, 0 when there is none.
std::uint32_t tcx_program_id(const std::string& iface, TcHook hook, const std::string& name);

// The id of the tcx link that holds the program called `name` on a hook, 0 when there is none:
// the same program put on again by a new link has a new link id.
std::uint32_t tcx_link_id(const std::string& iface, TcHook hook, const std::string& name);

// Detaches the tcx link that holds the program called `name` on a hook, as
// `bpftool link detach` does: the program leaves the hook while its owner keeps the link.
Result<void> detach_tcx_link(const std::string& iface, TcHook hook, const std::string& name);

// A descriptor of the map called `name` used by the program with id `program_id`.
Result<OwnedFd> program_map(std::uint32_t program_id, const std::string& name);

}  // namespace mp::test
