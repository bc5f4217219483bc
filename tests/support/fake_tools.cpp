/*
 * PathPrefix saves PATH and puts a directory ahead of it until destruction, find_on_path searches
 * PATH as it stands at the call, and write_tool places executable scripts in such a directory.
 */
#include "support/fake_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "utils/text.hpp"

#include "support/temp_dir.hpp"

namespace mp::test {

PathPrefix::PathPrefix(const std::filesystem::path& dir) {
  const char* old = std::getenv("PATH");
  old_ = old ? old : "";
  ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
}

PathPrefix::~PathPrefix() {
  ::setenv("PATH", old_.c_str(), 1);
}

std::filesystem::path find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // Empty entries are skipped and the first directory holding an executable `name` wins, the same
  // order a shell search uses.
  for (const auto dir : split(path ? path : "", ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

void write_tool(const std::filesystem::path& dir, std::string_view name, std::string_view script) {
  const auto path = dir / name;
  // The mode 0755 lets the spawned daemon run the script.
  write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

}  // namespace mp::test
