/*
 * Reads lines through the fixed chunk_. fill refills it with one read, retrying on EINTR and
 * recording the end or errno, and next scans the chunk for line feeds, appending pieces to line_
 * until a line ends. The returned view points into line_, so it lasts only until the next call.
 */
#include "utils/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mp {

bool LineReader::fill() {
  if (at_end_) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) {
      at_end_ = true;
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

std::expected<std::optional<LineReader::Line>, int> LineReader::next() {
  line_.clear();
  bool too_long = false;
  bool any = false;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      if (error_ != 0) return std::unexpected(error_);
      if (!any) return std::optional<Line>{};
      break;
    }
    any = true;
    const char* start = chunk_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t piece = feed ? static_cast<std::size_t>(feed - start) : available;
    begin_ += feed ? piece + 1 : piece;
    if (!too_long) {
      // Once over max_line_, the bytes held are released and the rest of the line is only skipped;
      // with a maximum of 10 and pieces of 6 and 6, both are dropped.
      if (line_.size() + piece > max_line_) {
        too_long = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(start, piece);
        largest_held_ = std::max(largest_held_, line_.size());
      }
    }
    if (feed) break;
  }
  return std::optional<Line>(
      Line{too_long ? std::string_view{} : std::string_view(line_), too_long});
}

}  // namespace mp
