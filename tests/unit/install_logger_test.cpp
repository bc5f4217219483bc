#include "app/install_logger.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "utils/log.hpp"

namespace mp {
namespace {

TEST(InstallLogger, ThresholdForAllButTheLoaderWhichLogsErrorsOnly) {
  std::ostringstream captured;
  install_logger(spdlog::level::debug, std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  const auto system = logging::get(logging::kSystem);
  const auto loader = logging::get(kLibbpfTarget);
  system->debug("Load: {}", "0.10 0.05 0.01");
  system->trace("below the threshold");
  loader->warn("libbpf: loading object");
  loader->error("libbpf: failed to load");
  system->info("two\nlines");
  EXPECT_EQ(captured.str(),
            "[DEBUG marrowtide_pellmoray::system] Load: 0.10 0.05 0.01\n"
            "[ERROR libbpf] libbpf: failed to load\n"
            "[INFO  marrowtide_pellmoray::system] two\n    lines\n");
  install_logger(spdlog::level::info);
}

}  // namespace
}  // namespace mp
