/*
 * Tests how the traffic-control backend is chosen and placed. release_supports_tcx reads a kernel
 * release string. resolve_tc_backend combines the requested backend, kernel support, order and
 * priority into a backend or an error. tcx_placement turns an order, a hook and an optional anchor
 * into flags and a relative program id, and netlink_priority_for picks the netlink priority.
 */
#include "ebpf/tc_backend_choice.hpp"

#include <gtest/gtest.h>

namespace mp {
namespace {

// The line is drawn at 6.6: 6.5.13 gives false, while 6.6.0 and 7.0 give true. Surrounding blanks
// and a suffix after the version are tolerated. A dash separates like a dot, so "6-6" passes, but
// "6" alone and "6.x" do not.
TEST(TcBackendChoice, ReadsTheKernelRelease) {
  struct Row {
    const char* release;
    bool tcx;
  };
  const Row rows[] = {
      {"6.6.0", true}, {"6.5.13", false}, {"5.15.167", false},           {"6.12.3-1", true},
      {"7.0", true},   {"6", false},      {" 6.18.44-fc-v1607\n", true}, {"6.x", false},
      {"", false},     {"6-6", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.release);
    EXPECT_EQ(release_supports_tcx(row.release), row.tcx);
  }
  // An unreadable release file counts as no tcx support.
  EXPECT_FALSE(kernel_supports_tcx("/nonexistent/osrelease"));
}

// Auto picks tcx when the kernel supports it and netlink otherwise. A priority under auto on a new
// kernel is refused rather than switching to netlink. Before or after orders cannot fall back to
// netlink, and an explicit tcx on an old kernel is refused. An explicit netlink is accepted even
// where tcx would work.
TEST(TcBackendChoice, ResolvesTheBackendAndRefusesWhatItCannotServe) {
  struct Row {
    const char* name;
    TcBackend requested;
    bool tcx_supported;
    TcOrder order;
    std::optional<std::uint16_t> priority;
    std::optional<ResolvedBackend> resolved;
    std::string error;
  };
  const Row rows[] = {
      {"auto on a new kernel",
       TcBackend::kAuto,
       true,
       TcOrder::kDefault,
       {},
       ResolvedBackend::tcx,
       ""},
      {"auto on an old kernel",
       TcBackend::kAuto,
       false,
       TcOrder::kDefault,
       {},
       ResolvedBackend::netlink,
       ""},
      {"auto with a priority on an old kernel", TcBackend::kAuto, false, TcOrder::kLast, 10,
       ResolvedBackend::netlink, ""},
      {"auto with a priority on a new kernel",
       TcBackend::kAuto,
       true,
       TcOrder::kLast,
       10,
       {},
       "--netlink-priority is only valid for netlink backend"},
      {"tcx on an old kernel",
       TcBackend::kTcx,
       false,
       TcOrder::kFirst,
       {},
       {},
       "--tc-backend=tcx requires kernel >= 6.6.0"},
      {"auto anchored on an old kernel",
       TcBackend::kAuto,
       false,
       TcOrder::kBefore,
       {},
       {},
       "--tc-order=before/after is not supported by netlink backend"},
      {"netlink on a new kernel",
       TcBackend::kNetlink,
       true,
       TcOrder::kFirst,
       {},
       ResolvedBackend::netlink,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto resolved =
        resolve_tc_backend(row.requested, row.tcx_supported, row.order, row.priority);
    if (row.resolved) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
      EXPECT_EQ(*resolved, *row.resolved);
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().message(), row.error);
    }
  }
}

// Flags are compared as raw numbers per order. Before and after pass the anchor through as the
// relative id, while the other orders use 0. A missing anchor is an error naming the hook and the
// order.
TEST(TcBackendChoice, PlacesEachHookByOrder) {
  struct Row {
    const char* name;
    TcOrder order;
    TcHook hook;
    std::optional<std::uint32_t> anchor;
    std::uint32_t flags;
    std::uint32_t relative_id;
    std::string error;
  };
  const Row rows[] = {
      {"first", TcOrder::kFirst, TcHook::ingress, {}, 8, 0, ""},
      {"default", TcOrder::kDefault, TcHook::ingress, {}, 16, 0, ""},
      {"last", TcOrder::kLast, TcHook::egress, {}, 16, 0, ""},
      {"before an anchor", TcOrder::kBefore, TcHook::ingress, 42, 40, 42, ""},
      {"after an anchor", TcOrder::kAfter, TcHook::egress, 7, 48, 7, ""},
      {"before without the egress anchor",
       TcOrder::kBefore,
       TcHook::egress,
       {},
       0,
       0,
       "anchor program id is required for Egress when --tc-order=before; use "
       "--tcx-anchor-ingress-id/--tcx-anchor-egress-id"},
      {"after without the ingress anchor",
       TcOrder::kAfter,
       TcHook::ingress,
       {},
       0,
       0,
       "anchor program id is required for Ingress when --tc-order=after; use "
       "--tcx-anchor-ingress-id/--tcx-anchor-egress-id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto placement = tcx_placement(row.order, row.hook, row.anchor);
    if (row.error.empty()) {
      ASSERT_TRUE(placement.has_value());
      EXPECT_EQ(placement->flags, row.flags);
      EXPECT_EQ(placement->relative_id, row.relative_id);
    } else {
      ASSERT_FALSE(placement.has_value());
      EXPECT_EQ(placement.error().message(), row.error);
    }
  }
  // First maps to 1, default to 0 and last to 65535, and an explicit priority overrides the order.
  EXPECT_EQ(netlink_priority_for(TcOrder::kFirst, std::nullopt), 1);
  EXPECT_EQ(netlink_priority_for(TcOrder::kDefault, std::nullopt), 0);
  EXPECT_EQ(netlink_priority_for(TcOrder::kLast, std::nullopt), 65535);
  EXPECT_EQ(netlink_priority_for(TcOrder::kLast, 7), 7);
}

}  // namespace
}  // namespace mp
