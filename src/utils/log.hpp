#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace mp::logging {

// Targets are the module paths of the code that logs.
inline constexpr std::string_view kCommand = "marrowtide_pellmoray::command";
inline constexpr std::string_view kSystem = "marrowtide_pellmoray::system";
inline constexpr std::string_view kWeb = "marrowtide_pellmoray::web";

// The logger of one target. Lines read "[LEVEL target] message": the level upper case padded
// to five, no time stamp, further lines of a message indented by four spaces.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Sets the threshold and the sink of every logger, present and future. Without a sink the
// lines go to standard error, coloured only when it is a terminal.
void install(spdlog::level::level_enum threshold, spdlog::sink_ptr sink = nullptr);

// The line formatter, for sinks a caller builds itself (tests capturing lines).
std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace mp::logging
