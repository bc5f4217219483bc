#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mp {

// Where the classifier programs go among the other programs on a tc hook. The numbering is
// fixed: first, default and last are positional; before and after need an anchor program id.
enum class TcOrder { kFirst = 0, kDefault = 1, kLast = 2, kBefore = 3, kAfter = 4 };

// How the programs are attached.
enum class TcBackend { kAuto = 0, kTcx = 1, kNetlink = 2 };

// Where and how the classifier programs are attached, as validated at start-up.
struct TcSettings {
  TcOrder order = TcOrder::kDefault;
  TcBackend backend = TcBackend::kAuto;
  std::optional<std::uint16_t> netlink_priority;   // none: derived from the order
  std::optional<std::uint32_t> anchor_ingress_id;  // before/after only
  std::optional<std::uint32_t> anchor_egress_id;

  bool operator==(const TcSettings&) const = default;
};

// Case-insensitive, no trimming: "BEFORE" is before, " first" is invalid.
std::optional<TcOrder> parse_tc_order(std::string_view text);
std::optional<TcBackend> parse_tc_backend(std::string_view text);

inline bool is_anchored(TcOrder order) {
  return order == TcOrder::kBefore || order == TcOrder::kAfter;
}

}  // namespace mp
