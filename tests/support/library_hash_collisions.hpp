#pragma once

#include <string>
#include <vector>

namespace mp::test {

// Names that the library's own string hash sends to one value whatever its seed: two 8-byte
// blocks whose mixed values differ in the top bit only, which the multiply after the first
// block keeps in the top bit and the second block takes out again. Six such choices give 64
// names of 96 bytes. What a LAN device that knows the daemon could send to fill one chain of a
// table hashed with the library's hash.
std::vector<std::string> names_of_one_library_hash();

}  // namespace mp::test
