#include "support/fake_engine.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <utility>

extern char** environ;

namespace mp::test {

Result<FakeEngine> FakeEngine::start(const std::string& program_name,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program_name, "-c", "import time; time.sleep(600)"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& word : argv) raw.push_back(word.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  // Debian's interpreter itself: a wrapper script first on PATH would show up in the process
  // table in its place.
  if (const int err =
          ::posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, raw.data(), environ);
      err != 0) {
    return fail("spawn /usr/bin/python3: " + os_error_text(err));
  }
  return FakeEngine(pid);
}

FakeEngine::FakeEngine(FakeEngine&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

FakeEngine::~FakeEngine() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace mp::test
