#pragma once

#include <string>
#include <variant>
#include <vector>

#include "config/options.hpp"

namespace mp {

// What the process prints and the status it ends with when the command line itself is the
// whole answer: help or version (status 0) or a malformed command line (status 2).
struct CommandLineExit {
  int status = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Parses the process arguments (args[0] is the path the program was started under; its file
// name is shown in the usage line). Numbers are strictly decimal and range-checked.
std::variant<Options, CommandLineExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace mp
