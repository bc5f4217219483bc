#pragma once

#include <string>
#include <vector>

namespace mp::test {

// The error a table row expects: its message and its causes, outermost first. An empty message
// in a row means the row expects success.
struct Failure {
  std::string message;
  std::vector<std::string> causes;
};

}  // namespace mp::test
