/*
 * Maps keyword text to the tc order and backend enums after folding its case; text matching no
 * keyword gives nullopt, so the caller can report it.
 */
#include "ebpf/tc_settings.hpp"

#include "utils/keyword.hpp"

namespace mp {

std::optional<TcOrder> parse_tc_order(std::string_view text) {
  const auto folded = fold_keyword(text);
  if (folded == "first") return TcOrder::kFirst;
  if (folded == "default") return TcOrder::kDefault;
  if (folded == "last") return TcOrder::kLast;
  if (folded == "before") return TcOrder::kBefore;
  if (folded == "after") return TcOrder::kAfter;
  return std::nullopt;
}

std::optional<TcBackend> parse_tc_backend(std::string_view text) {
  const auto folded = fold_keyword(text);
  if (folded == "auto") return TcBackend::kAuto;
  if (folded == "tcx") return TcBackend::kTcx;
  if (folded == "netlink") return TcBackend::kNetlink;
  return std::nullopt;
}

}  // namespace mp
