/*
 * Reads what is attached to an interface's tc hooks the way a test checks it. The tcx functions
 * start from the program ids that query_tcx_programs lists for a hook and turn each id into its
 * kernel-stored name. tcx_link_id scans every link id on the system for the link holding that
 * program, and detach_tcx_link detaches it. The classic side runs `tc filter show` and parses its
 * text, and program_map finds one of a program's maps by name.
 */
#include "support/hook_state.hpp"

#include <bpf/bpf.h>
#include <net/if.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "ebpf/tcx_link.hpp"
#include "utils/child_process.hpp"

namespace mp::test {
namespace {

// Returns "?" when the id no longer opens or its info cannot be read, so a listing still has one
// entry per id.
std::string program_name(std::uint32_t id) {
  OwnedFd fd(bpf_prog_get_fd_by_id(id));
  if (!fd.valid()) return "?";
  bpf_prog_info info{};
  std::uint32_t length = sizeof info;
  if (bpf_obj_get_info_by_fd(fd.get(), &info, &length) != 0) return "?";
  // The name is copied from the fixed-size field the kernel fills, so callers compare against that
  // stored form.
  return info.name;
}

}  // namespace

std::vector<std::string> tcx_program_names(const std::string& iface, TcHook hook) {
  std::vector<std::string> names;
  const auto ids = query_tcx_programs(static_cast<int>(::if_nametoindex(iface.c_str())), hook);
  // A failed query yields a one-element list holding the error text, so an equality check against
  // expected names fails and shows why.
  if (!ids) return {"query failed: " + ids.error().message()};
  for (auto id : *ids) names.push_back(program_name(id));
  return names;
}

std::uint32_t tcx_program_id(const std::string& iface, TcHook hook, const std::string& name) {
  const auto ids = query_tcx_programs(static_cast<int>(::if_nametoindex(iface.c_str())), hook);
  if (!ids) return 0;
  for (auto id : *ids) {
    // When several programs share the name, the first id in query order wins.
    if (program_name(id) == name) return id;
  }
  return 0;
}

std::uint32_t tcx_link_id(const std::string& iface, TcHook hook, const std::string& name) {
  const auto program = tcx_program_id(iface, hook, name);
  if (program == 0) return 0;
  // bpf_link_get_next_id walks every link id on the system in ascending order, starting after 0,
  // and fails once none is left; a link matches by its program id alone.
  for (std::uint32_t id = 0; bpf_link_get_next_id(id, &id) == 0;) {
    OwnedFd link(bpf_link_get_fd_by_id(id));
    // A link that went away between listing and opening is skipped.
    if (!link.valid()) continue;
    bpf_link_info info{};
    std::uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(link.get(), &info, &length) == 0 && info.prog_id == program) {
      return id;
    }
  }
  return 0;
}

Result<void> detach_tcx_link(const std::string& iface, TcHook hook, const std::string& name) {
  // Checked first only so that a missing program and a program without a link give different
  // errors.
  if (tcx_program_id(iface, hook, name) == 0) {
    return fail(fmt::format("no program {} on {}", name, iface));
  }
  const auto id = tcx_link_id(iface, hook, name);
  if (id == 0) return fail(fmt::format("no link holds program {} on {}", name, iface));
  OwnedFd link(bpf_link_get_fd_by_id(id));
  if (!link.valid()) return fail("link fd: " + os_error_text(errno));
  if (bpf_link_detach(link.get()) != 0) return fail("link detach: " + os_error_text(errno));
  return {};
}

std::vector<ShownFilter> tc_filters_shown(const std::string& iface, TcHook hook) {
  const auto out = run_command(
      {"tc", "filter", "show", "dev", iface, hook == TcHook::ingress ? "ingress" : "egress"});
  std::vector<ShownFilter> filters;
  std::istringstream lines(out.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string w; words >> w;) tokens.push_back(w);
    ShownFilter filter;
    bool has_handle = false;
    // Each line is read alone: "pref" gives the priority and the token two after "handle" gives
    // the name, so "handle 0x1 mp_in:[42] direct-action" yields "mp_in". Lines without a handle
    // are dropped, and an empty output gives an empty list.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (tokens[i] == "pref") filter.priority = static_cast<unsigned>(std::stoul(tokens[i + 1]));
      if (tokens[i] == "handle" && i + 2 < tokens.size()) {
        has_handle = true;
        filter.program = tokens[i + 2].substr(0, tokens[i + 2].find(":["));
      }
    }
    if (has_handle) filters.push_back(filter);
  }
  return filters;
}

std::vector<std::string> tc_filter_programs(const std::string& iface, TcHook hook) {
  std::vector<std::string> names;
  for (const auto& filter : tc_filters_shown(iface, hook)) names.push_back(filter.program);
  return names;
}

Result<OwnedFd> program_map(std::uint32_t program_id, const std::string& name) {
  OwnedFd program(bpf_prog_get_fd_by_id(program_id));
  if (!program.valid()) return fail("program fd: " + os_error_text(errno));
  std::uint32_t ids[32] = {};
  bpf_prog_info info{};
  info.nr_map_ids = 32;
  info.map_ids = reinterpret_cast<std::uintptr_t>(ids);
  std::uint32_t length = sizeof info;
  if (bpf_obj_get_info_by_fd(program.get(), &info, &length) != 0) {
    return fail("program info: " + os_error_text(errno));
  }
  // The kernel sets nr_map_ids to the program's full map count, which can exceed the 32 slots it
  // filled, so the loop stops at both.
  for (std::uint32_t i = 0; i < info.nr_map_ids && i < 32; ++i) {
    OwnedFd map(bpf_map_get_fd_by_id(ids[i]));
    if (!map.valid()) continue;
    bpf_map_info map_info{};
    std::uint32_t map_length = sizeof map_info;
    // The first map with that name is returned.
    if (bpf_obj_get_info_by_fd(map.get(), &map_info, &map_length) == 0 && name == map_info.name) {
      return map;
    }
  }
  return fail("program " + std::to_string(program_id) + " uses no map " + name);
}

}  // namespace mp::test
