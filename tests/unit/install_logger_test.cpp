#include "app/install_logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include <bpf/libbpf.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ebpf/ebpf_object.hpp"
#include "ebpf/embedded_dataplane.hpp"
#include "ebpf/loader_log.hpp"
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

// Through the loader's own print callback: its failure lines reach the log as errors at every
// threshold up to error, and its progress notes never do, not even at trace. Opening an object
// (no load, so no privileges) makes the loader talk: an image that is no object fails, the
// real data plane opens with its debug notes.
TEST(InstallLogger, TheLoadersFailuresReachTheLogAndItsNotesDoNot) {
  const std::string junk = "junk that is no object";
  for (auto threshold : {spdlog::level::trace, spdlog::level::info, spdlog::level::err}) {
    SCOPED_TRACE(spdlog::level::to_string_view(threshold).data());
    std::ostringstream captured;
    install_logger(threshold, std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));

    const auto image = embedded_dataplane_image();
    LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = "logged");
    bpf_object* opened = bpf_object__open_mem(image.data(), image.size(), &options);
    ASSERT_NE(opened, nullptr);
    bpf_object__close(opened);
    EXPECT_EQ(captured.str(), "") << "the loader's notes stay out of the log";

    const auto failed =
        EbpfObject::try_open_and_load(std::as_bytes(std::span(junk.data(), junk.size())), "junk");
    ASSERT_FALSE(failed.has_value());
    const auto text = captured.str();
    EXPECT_TRUE(text.starts_with("[ERROR libbpf] libbpf: elf: ")) << text;
    EXPECT_NE(text.find("not a proper ELF object"), std::string::npos) << text;
  }
  install_logger(spdlog::level::info);
}

// A thread that holds the loader's lines gets them from the loader's own callback instead of the
// log, until it releases them; another thread's lines are not held, an inner hold keeps its own
// span, and a hold that ends without a release logs what it kept.
TEST(InstallLogger, TheLoadersLinesOnAThreadThatHoldsThemAreKeptForIt) {
  std::ostringstream captured;
  install_logger(spdlog::level::info, std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  const auto fail_to_open = [] {
    const std::string junk = "junk that is no object";
    const auto failed =
        EbpfObject::try_open_and_load(std::as_bytes(std::span(junk.data(), junk.size())), "junk");
    EXPECT_FALSE(failed.has_value());
  };
  constexpr std::string_view kLine = "not a proper ELF object";
  const auto logged = [&] {
    const auto text = captured.str();
    std::size_t count = 0;
    for (auto at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) {
      ++count;
    }
    return count;
  };
  const auto kept = [&](const std::vector<LoaderLine>& lines) {
    return std::ranges::count_if(lines, [&](const LoaderLine& line) {
      return line.level == spdlog::level::err && line.text.starts_with("libbpf: elf: ") &&
             line.text.find(kLine) != std::string::npos;
    });
  };

  HeldLoaderLines outer;
  fail_to_open();
  std::thread(fail_to_open).join();
  EXPECT_EQ(logged(), 1u) << "only the other thread's line is logged";
  std::vector<LoaderLine> inner_lines;
  {
    HeldLoaderLines inner;
    fail_to_open();
    inner_lines = inner.release();
    fail_to_open();
  }
  EXPECT_EQ(kept(inner_lines), 1);
  EXPECT_EQ(kept(outer.release()), 2) << "the outer hold's own line and the one after the inner";
  EXPECT_EQ(logged(), 1u);
  fail_to_open();
  EXPECT_EQ(logged(), 2u) << "a line after the release is logged";
  {
    HeldLoaderLines unreleased;
    fail_to_open();
    EXPECT_EQ(logged(), 2u);
  }
  EXPECT_EQ(logged(), 3u) << "the line of a hold that ended without a release is logged";
  install_logger(spdlog::level::info);
}

}  // namespace
}  // namespace mp
