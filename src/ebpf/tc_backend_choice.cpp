/*
 * Turns the tc settings into a concrete attach plan: decides tcx or netlink from the kernel
 * release and the request, and rejects option combinations the chosen backend cannot serve. It
 * then derives either a tcx placement (flags and anchor id) or a netlink priority for each hook.
 * The name functions give the keyword text for messages and return empty text for a value outside
 * the enums.
 */
#include "ebpf/tc_backend_choice.hpp"

#include <fmt/format.h>

#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace mp {

std::string_view tc_order_name(TcOrder order) {
  switch (order) {
    case TcOrder::kFirst:
      return "first";
    case TcOrder::kDefault:
      return "default";
    case TcOrder::kLast:
      return "last";
    case TcOrder::kBefore:
      return "before";
    case TcOrder::kAfter:
      return "after";
  }
  return "";
}

std::string_view tc_backend_name(TcBackend backend) {
  switch (backend) {
    case TcBackend::kAuto:
      return "auto";
    case TcBackend::kTcx:
      return "tcx";
    case TcBackend::kNetlink:
      return "netlink";
  }
  return "";
}

std::string_view resolved_backend_name(ResolvedBackend backend) {
  return backend == ResolvedBackend::tcx ? "tcx" : "netlink";
}

bool release_supports_tcx(std::string_view release) {
  release = trim(release);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Splits at most twice on '.' or '-', so only major and minor are read: "6.12.3-1" gives "6" and
  // "12".
  while (pieces.size() < 2) {
    const auto end = release.find_first_of(".-", start);
    pieces.push_back(release.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A major that does not parse counts as 0, and a minor that does not parse (as in "6.x") makes
  // the result false.
  const auto major = parse_integer<std::uint32_t>(pieces[0]).value_or(0);
  const auto minor = parse_integer<std::uint32_t>(pieces.size() > 1 ? pieces[1] : "0");
  return major > 6 || (major == 6 && minor && *minor >= 6);
}

bool kernel_supports_tcx(const std::string& os_release_path) {
  // A missing or unreadable file yields no text and therefore false.
  const auto text = read_file_bytes(os_release_path, kDefaultFileLimit, Links::follow);
  return text && release_supports_tcx(*text);
}

Result<ResolvedBackend> resolve_tc_backend(TcBackend requested, bool tcx_supported, TcOrder order,
                                           std::optional<std::uint16_t> netlink_priority) {
  ResolvedBackend resolved = ResolvedBackend::netlink;
  switch (requested) {
    case TcBackend::kAuto:
      resolved = tcx_supported ? ResolvedBackend::tcx : ResolvedBackend::netlink;
      break;
    case TcBackend::kTcx:
      if (!tcx_supported) return fail("--tc-backend=tcx requires kernel >= 6.6.0");
      resolved = ResolvedBackend::tcx;
      break;
    case TcBackend::kNetlink:
      resolved = ResolvedBackend::netlink;
      break;
  }
  // An explicit --netlink-priority counts as an error even when auto picked tcx; the checks run
  // after resolving.
  if (resolved == ResolvedBackend::tcx && netlink_priority) {
    return fail("--netlink-priority is only valid for netlink backend");
  }
  if (resolved == ResolvedBackend::netlink && is_anchored(order)) {
    return fail("--tc-order=before/after is not supported by netlink backend");
  }
  return resolved;
}

Result<TcxPlacement> tcx_placement(TcOrder order, TcHook hook,
                                   std::optional<std::uint32_t> anchor) {
  switch (order) {
    case TcOrder::kFirst:
      // Without kBpfFId, the flag is relative to the whole hook and the id stays 0.
      return TcxPlacement{kBpfFBefore, 0};
    case TcOrder::kDefault:
    case TcOrder::kLast:
      return TcxPlacement{kBpfFAfter, 0};
    case TcOrder::kBefore:
    case TcOrder::kAfter:
      break;
  }
  if (!anchor) {
    return fail(
        fmt::format("anchor program id is required for {} when --tc-order={}; use "
                    "--tcx-anchor-ingress-id/--tcx-anchor-egress-id",
                    hook_title(hook), tc_order_name(order)));
  }
  const auto side = order == TcOrder::kBefore ? kBpfFBefore : kBpfFAfter;
  // For example, kAfter with anchor 42 gives flags 16 | 32 = 48 and relative_id 42.
  return TcxPlacement{side | kBpfFId, *anchor};
}

std::uint16_t netlink_priority_for(TcOrder order, std::optional<std::uint16_t> explicit_priority) {
  // An explicit priority wins even for first or last.
  if (explicit_priority) return *explicit_priority;
  switch (order) {
    case TcOrder::kFirst:
      return 1;
    case TcOrder::kLast:
      return 65535;
    // Before and after also end up here, though resolve_tc_backend refuses them for netlink.
    default:
      return 0;
  }
}

}  // namespace mp
