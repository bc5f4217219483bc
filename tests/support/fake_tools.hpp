#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mp::test {

// Puts a directory first on PATH for the life of the object, so that the daemon (and the
// code under test) finds the router tools a test provides there instead of missing ones.
class PathPrefix {
 public:
  explicit PathPrefix(const std::filesystem::path& dir);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
};

// The program `name` as PATH finds it now (empty when it is not there), for a fake that hands
// most calls on to the real tool: look it up before a PathPrefix puts the fake first.
std::filesystem::path find_on_path(std::string_view name);

// Writes an executable shell script `name` into `dir`.
void write_tool(const std::filesystem::path& dir, std::string_view name, std::string_view script);

}  // namespace mp::test
