/*
 * Routes each loader line either to the libbpf log target or into the innermost hold of the
 * calling thread. Holds form a per-thread stack through the thread_local pointer and each hold's
 * outer_ link. Making a hold pushes it, and release() pops it once.
 */
#include "ebpf/loader_log.hpp"

#include <utility>

#include "utils/log.hpp"

namespace mp {
namespace {

thread_local HeldLoaderLines* held_loader_lines = nullptr;

}  // namespace

void log_loader_line(LoaderLine line) {
  if (held_loader_lines != nullptr) {
    held_loader_lines->lines_.push_back(std::move(line));
    return;
  }
  logging::get(kLibbpfTarget)->log(line.level, "{}", line.text);
}

void log_loader_lines(const std::vector<LoaderLine>& lines) {
  for (const auto& line : lines) log_loader_line(line);
}

// The new hold becomes the thread's current one and keeps the previous one to restore in
// release().
HeldLoaderLines::HeldLoaderLines() : outer_(std::exchange(held_loader_lines, this)) {}

HeldLoaderLines::~HeldLoaderLines() {
  if (holding_) log_loader_lines(release());
}

std::vector<LoaderLine> HeldLoaderLines::release() {
  // holding_ makes the pop happen once, so a second release(), or the destructor after release(),
  // leaves the thread's current hold as it is.
  if (std::exchange(holding_, false)) held_loader_lines = outer_;
  return std::exchange(lines_, {});
}

}  // namespace mp
