#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mp {

// True for a code point with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// The text without leading and trailing Unicode whitespace.
std::string_view trim(std::string_view text);

// The pieces between runs of Unicode whitespace; empty pieces are dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The pieces between every `separator`; empty pieces are kept ("a,,b" gives three).
std::vector<std::string_view> split(std::string_view text, char separator);

// The lines of a command's output or a file: pieces split at "\n", each losing one trailing
// "\r". A text ending in "\n" yields a last empty line, as splitting does.
std::vector<std::string_view> output_lines(std::string_view text);

// The whole file as bytes, or none when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// The whole file as UTF-8 text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::string& path);

// The first line of a UTF-8 text file, trimmed; none when the file cannot be read, is not
// valid UTF-8 or is empty. A file whose first line is blank gives the empty text.
std::optional<std::string> read_first_line(const std::string& path);

}  // namespace mp
