#include "utils/repeated_failure_log.hpp"

#include "utils/log.hpp"

namespace mp {

RepeatedFailureLog::RepeatedFailureLog(std::string_view target, std::string recovered)
    : target_(target), recovered_(std::move(recovered)) {}

void RepeatedFailureLog::failed(const std::string& line) {
  failed(line, line);
}

void RepeatedFailureLog::failed(const std::string& line, std::string_view kind) {
  const auto log = logging::get(target_);
  if (repeats(kind)) {
    last_ = line;
    ++failures_;
    if (failures_ == next_report_) {
      log->error("{} ({} failures in a row)", line, failures_);
      next_report_ *= 10;
    }
    return;
  }
  // The run of the previous failure ends: its count, unless the last report already said it.
  if (failures_ > 1 && failures_ * 10 != next_report_) {
    log->error("{} ({} failures in a row)", last_, failures_);
  }
  log->error("{}", line);
  last_ = line;
  last_kind_ = kind;
  failures_ = 1;
  next_report_ = 10;
}

void RepeatedFailureLog::succeeded() {
  if (failures_ == 0) return;
  logging::get(target_)->info("{} after {} failed attempt{}", recovered_, failures_,
                              failures_ == 1 ? "" : "s");
  last_.clear();
  last_kind_.clear();
  failures_ = 0;
}

}  // namespace mp
