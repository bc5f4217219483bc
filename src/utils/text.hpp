#pragma once

#include <string_view>
#include <vector>

namespace mp {

// Two whitespace rules live here side by side. The Unicode rule (White_Space property) reads
// command output and system files; the ASCII rule (space, \t, \n, \v, \f, \r) reads the
// daemon's own text files, where a no-break space inside a host name is part of the name.

// True for a code point with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// The text without leading and trailing Unicode whitespace.
std::string_view trim(std::string_view text);

// The text without leading and trailing ASCII whitespace.
std::string_view trim_ascii(std::string_view text);

// The pieces between runs of Unicode whitespace; empty pieces are dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The pieces between runs of ASCII whitespace; empty pieces are dropped.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);

// The pieces between every `separator`; empty pieces are kept ("a,,b" gives three).
std::vector<std::string_view> split(std::string_view text, char separator);

// The lines of a file or of a command's output: split at "\n", each losing one trailing "\r";
// no empty last line after a final "\n" (so "" has no lines). Line i is line i + 1 of the text.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace mp
