#pragma once

#include <string>
#include <vector>

#include <spdlog/common.h>

namespace mp {

// The target under which the eBPF loader library's own messages are logged.
inline constexpr const char* kLibbpfTarget = "libbpf";

// One line the loader wrote, at the level it is logged at.
struct LoaderLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Logs a line of the loader under its target, or keeps it when this thread holds the loader's
// lines. The loader reports through one callback for the whole process, so which operation a
// line belongs to is told by the thread that is in the loader's call.
void log_loader_line(LoaderLine line);

// Logs the lines as they came.
void log_loader_lines(const std::vector<LoaderLine>& lines);

// From its making until release(), the loader's lines on this thread are kept instead of logged:
// an operation retried every second (the watch putting a classifier back) logs them with its own
// failure, so that they are counted as its repeats are. A hold that ends without release() logs
// what it kept. Holds on one thread end in the reverse order of their making; an inner one keeps
// the lines of its own span.
class HeldLoaderLines {
 public:
  HeldLoaderLines();
  ~HeldLoaderLines();
  HeldLoaderLines(const HeldLoaderLines&) = delete;
  HeldLoaderLines& operator=(const HeldLoaderLines&) = delete;

  // Ends the hold: the lines kept, for the caller to log or count. Later lines are logged (or
  // kept by the hold this one was made in).
  std::vector<LoaderLine> release();

 private:
  friend void log_loader_line(LoaderLine line);

  std::vector<LoaderLine> lines_;
  HeldLoaderLines* outer_;
  bool holding_ = true;
};

}  // namespace mp
