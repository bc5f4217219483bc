#include "ebpf/verifier_log.hpp"

#include <vector>

namespace mp {
namespace {

constexpr std::size_t kReasonLines = 2;

bool is_statistics(std::string_view line) {
  return line.starts_with("processed ") || line.starts_with("verification time ") ||
         line.starts_with("stack depth ");
}

// Blanks around a log line (and the carriage return of a CRLF end).
std::string_view strip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string verifier_reason(std::string_view log) {
  // The buffer is a C string from the kernel: stop at its terminator.
  if (const auto end = log.find('\0'); end != std::string_view::npos) log = log.substr(0, end);
  std::vector<std::string_view> kept;  // newest first
  while (!log.empty() && kept.size() < kReasonLines) {
    const auto cut = log.rfind('\n');
    const auto line = strip_blanks(cut == std::string_view::npos ? log : log.substr(cut + 1));
    log = cut == std::string_view::npos ? std::string_view{} : log.substr(0, cut);
    if (line.empty() || is_statistics(line)) continue;
    kept.push_back(line);
  }
  std::string reason;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!reason.empty()) reason += " / ";
    reason += *it;
  }
  return reason;
}

}  // namespace mp
