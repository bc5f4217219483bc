#include "app/install_logger.hpp"

#include <bpf/libbpf.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "ebpf/loader_log.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

// The loader has no error level: its failures (a map it cannot create, BTF it cannot load, a
// relocation it cannot make, a program the kernel refused) are its warnings, so those are the
// error lines; its progress notes stay below.
int forward_libbpf_message(enum libbpf_print_level level, const char* format, va_list args) {
  const auto logger = logging::get(kLibbpfTarget);
  const auto spd_level = level == LIBBPF_WARN   ? spdlog::level::err
                         : level == LIBBPF_INFO ? spdlog::level::info
                                                : spdlog::level::debug;
  if (!logger->should_log(spd_level)) return 0;
  char buffer[1024];
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (length < 0) return 0;
  std::string text(buffer, std::min<std::size_t>(std::size_t(length), sizeof buffer - 1));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  log_loader_line({spd_level, std::move(text)});
  return 0;
}

}  // namespace

void install_logger(spdlog::level::level_enum threshold, spdlog::sink_ptr sink) {
  logging::install(threshold, std::move(sink));
  // The loader is chatty while it loads the object; only its errors are worth a line.
  logging::get(kLibbpfTarget)->set_level(std::max(threshold, spdlog::level::err));
  libbpf_set_print(forward_libbpf_message);
}

}  // namespace mp
