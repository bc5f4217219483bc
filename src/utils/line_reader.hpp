#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mp {

// Reads a file line by line through a fixed buffer, holding at most `max_line` bytes of a line:
// memory stays bounded whatever the file's size or its longest line.
class LineReader {
 public:
  static constexpr std::size_t kChunkBytes = 8192;

  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

  struct Line {
    // Without its line feed; empty for a line that was too long.
    std::string_view text;
    // Longer than max_line: read past to its end, its bytes dropped.
    bool too_long = false;
  };

  // The next line; none at the end of the file (a last line without a line feed counts).
  // Error: the errno of a failed read.
  std::expected<std::optional<Line>, int> next();

  // The most bytes of one line held at once.
  std::size_t largest_held() const { return largest_held_; }

 private:
  bool fill();  // false at the end of the file or on error (error_ set)

  int fd_;
  std::size_t max_line_;
  std::array<char, kChunkBytes> chunk_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string line_;
  std::size_t largest_held_ = 0;
  int error_ = 0;
  bool at_end_ = false;
};

}  // namespace mp
