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
inline constexpr std::string_view kApiTraffic = "marrowtide_pellmoray::api::traffic";
inline constexpr std::string_view kDevice = "marrowtide_pellmoray::device";
inline constexpr std::string_view kEbpf = "marrowtide_pellmoray::ebpf";
inline constexpr std::string_view kEbpfShared = "marrowtide_pellmoray::ebpf::shared";
inline constexpr std::string_view kEngineGuard = "marrowtide_pellmoray::engine_guard";
inline constexpr std::string_view kMonitor = "marrowtide_pellmoray::monitor";
inline constexpr std::string_view kMonitorTraffic = "marrowtide_pellmoray::monitor::traffic";
inline constexpr std::string_view kMonitorConnection = "marrowtide_pellmoray::monitor::connection";
inline constexpr std::string_view kApiConnection = "marrowtide_pellmoray::api::connection";
inline constexpr std::string_view kStorageTraffic = "marrowtide_pellmoray::storage::traffic";
inline constexpr std::string_view kPolicy = "marrowtide_pellmoray::policy";
inline constexpr std::string_view kMonitorDns = "marrowtide_pellmoray::monitor::dns";
inline constexpr std::string_view kStorageDns = "marrowtide_pellmoray::storage::dns";

// The logger of one target. Lines read "[LEVEL target] message": the level upper case padded
// to five, no time stamp, further lines of a message indented by four spaces.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Sets the threshold and the sink of every logger, present and future. Without a sink the
// lines go to standard error, coloured only when it is a terminal, through a queue that no
// thread that logs ever waits for (NonBlockingLogSink).
void install(spdlog::level::level_enum threshold, spdlog::sink_ptr sink = nullptr);

// Waits until the lines logged so far have reached standard error, for as long as its reader
// keeps taking them (bounded). Before text written to standard error directly, so that it
// follows the log. False when some were still waiting.
bool drain();

// The line formatter, for sinks a caller builds itself (tests capturing lines).
std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace mp::logging
