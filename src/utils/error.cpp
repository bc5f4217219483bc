/*
 * Builds and renders Error chains. context() pushes the current message to the front of the
 * causes, so message() holds the newest words and the causes run from newer to older. The two
 * formatters print that chain inline or as the exit report.
 */
#include "utils/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace mp {

Error Error::context(std::string message) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  // For example, Error("a", {"b"}).context("c") gives message "c" with causes "a", "b".
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(std::move(message), std::move(causes));
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(std::string message, int errnum) {
  return Error(std::move(message), {os_error_text(errnum)});
}

std::string format_error_inline(const Error& error) {
  std::string text = error.message();
  // With the same example this gives "c: a: b".
  for (const auto& cause : error.causes()) text += ": " + cause;
  return text;
}

std::string format_error_report(const Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message());
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += fmt::format("    {}\n", causes.front());
    return out;
  }
  // Numbering starts at 0: two causes print as "    0: a" and "    1: b".
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("{:>5}: {}\n", i, causes[i]);
  }
  return out;
}

}  // namespace mp
