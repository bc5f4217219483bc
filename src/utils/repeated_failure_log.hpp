#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mp {

// The log of an operation that runs again and again and may fail the same way each time (a
// save on a full disk): the first failure is logged at once, an identical one after it only
// counted and reported at the 10th, 100th, 1000th ... failure in a row, and the end of the run when
// the operation succeeds again (info) or fails another way. Not thread-safe: one owner per
// operation (the traffic cycle runs on one serial lane).
class RepeatedFailureLog {
 public:
  // `target` is the log target; `recovered` opens the line logged when a run of failures ends
  // with a success ("<recovered> after <n> failed attempts").
  RepeatedFailureLog(std::string_view target, std::string recovered);

  // One failure; `line` is the whole text (what failed and its causes), compared as it is.
  void failed(const std::string& line);
  // One failure whose run is judged by `kind` instead of the whole line: for a line that names
  // something new each time (a temporary file named after the time) though it fails the same way.
  // Counts report the latest line.
  void failed(const std::string& line, std::string_view kind);
  void succeeded();

  // Whether a failure of `kind` now would only be counted, as a repeat in the current run.
  bool repeats(std::string_view kind) const { return failures_ > 0 && kind == last_kind_; }

  // Failures in the current run (0 after a success).
  std::uint64_t failures() const { return failures_; }

 private:
  std::string target_;
  std::string recovered_;
  std::string last_;
  std::string last_kind_;
  std::uint64_t failures_ = 0;
  std::uint64_t next_report_ = 0;
};

}  // namespace mp
