#pragma once

#include <expected>
#include <string>
#include <vector>

namespace mp {

// A failure with its message and the chain of causes beneath it (outermost first).
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // A new error saying `message`, caused by this one (and its own causes).
  Error context(std::string message) const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// "No such file or directory (os error 2)": the operating system's text for errnum.
std::string os_error_text(int errnum);

// An error for a failed system call: `message`, caused by the errno text.
Error os_error(std::string message, int errnum);

// "message: cause: cause": the whole chain on one line, for log lines and composed messages.
std::string format_error_inline(const Error& error);

// The report printed when an error ends the process:
// "Error: <message>\n", then for causes "\nCaused by:\n" and one line per cause
// ("    <cause>" for one cause, "    <n>: <cause>" with n right-aligned in five for several).
std::string format_error_report(const Error& error);

}  // namespace mp
