#pragma once

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include "ebpf/loader_log.hpp"

namespace mp {

// Installs the process-wide logger once, with `threshold` for every target except the eBPF
// loader library, whose messages pass only at error. Without a sink, lines go to stderr.
void install_logger(spdlog::level::level_enum threshold, spdlog::sink_ptr sink = nullptr);

}  // namespace mp
