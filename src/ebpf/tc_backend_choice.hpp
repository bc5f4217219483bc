#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ebpf/tc_hook.hpp"
#include "ebpf/tc_settings.hpp"
#include "ebpf/tcx_link.hpp"
#include "utils/error.hpp"

namespace mp {

inline constexpr std::string_view kOsReleasePath = "/proc/sys/kernel/osrelease";

// The attach mechanism actually used.
enum class ResolvedBackend { tcx, netlink };

std::string_view tc_order_name(TcOrder order);
std::string_view tc_backend_name(TcBackend backend);
std::string_view resolved_backend_name(ResolvedBackend backend);

// True for a release text of 6.6 or later ("6.12.3-1", "7.0"); false for older ones and for
// text that does not parse ("6" alone has no minor version and counts as older).
bool release_supports_tcx(std::string_view release);

// Reads the running kernel's release; an unreadable file counts as an older kernel.
bool kernel_supports_tcx(const std::string& os_release_path = std::string(kOsReleasePath));

// Picks the backend and refuses the combinations the picked backend cannot serve.
Result<ResolvedBackend> resolve_tc_backend(TcBackend requested, bool tcx_supported, TcOrder order,
                                           std::optional<std::uint16_t> netlink_priority);

// The tcx placement of one hook's program: the order's flags and, for before/after, the
// hook's anchor (an error names the hook when it is missing).
Result<TcxPlacement> tcx_placement(TcOrder order, TcHook hook, std::optional<std::uint32_t> anchor);

// The netlink filter priority: the explicit one, else 1 (first), 0 (default: the kernel
// picks) or 65535 (last).
std::uint16_t netlink_priority_for(TcOrder order, std::optional<std::uint16_t> explicit_priority);

}  // namespace mp
