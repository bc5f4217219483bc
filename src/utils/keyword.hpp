#pragma once

#include <string>
#include <string_view>

namespace mp {

// Lower-cases a text for comparison with an ASCII keyword, with the Unicode lower-case
// mapping: ASCII letters fold, and so does the one non-ASCII letter whose lower case is
// ASCII (the Kelvin sign U+212A becomes "k", so "NETLIN\u212A" is netlink). Every other
// non-ASCII byte is kept and can never match a keyword.
std::string fold_keyword(std::string_view text);

}  // namespace mp
