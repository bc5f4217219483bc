#pragma once

#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "config/options.hpp"
#include "system/system_info.hpp"

namespace mp {

struct ReportLine {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string text;
  bool operator==(const ReportLine&) const = default;
};

// The start-up report in its fixed order. `os_release` is the text of /etc/os-release (none
// when unreadable); `data_dir_exists` says whether --data-dir could be examined.
std::vector<ReportLine> system_report_lines(const SystemInfo& info, const Options& options,
                                            const std::optional<std::string>& os_release,
                                            bool data_dir_exists);

// Gathers the sources that the report reads besides SystemInfo, builds the lines and logs
// them under the system target. Reads files: call it off the runtime.
void log_system_report(const SystemInfo& info, const Options& options);

}  // namespace mp
