#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace mp {

class RunningCommands;

// What a finished command left behind. A command that could not be started has `started`
// false and empty outputs, which callers treat as a command that printed nothing.
struct CommandOutput {
  bool started = false;
  // The operating system's text for why it could not be started (empty once started).
  std::string start_error;
  bool timed_out = false;
  // More than kMaxCommandOutputBytes arrived: the child was killed and its outputs dropped.
  bool output_too_large = false;
  // The daemon's stop ended it (see RunningCommands); it has no exit status either.
  bool stopped = false;
  int exit_code = -1;  // -1 when it was ended by a signal, never started or its status was lost
  std::string stdout_text;  // decoded as UTF-8, invalid sequences replaced
  std::string stderr_text;
};

inline constexpr std::chrono::milliseconds kDefaultCommandTimeout{10'000};

// The most a command may print, both outputs together. Far above any listing a router makes,
// and the bound on what one command can take of the daemon's memory.
inline constexpr std::size_t kMaxCommandOutputBytes = 64 * 1024 * 1024;

// Runs argv[0] (looked up on PATH) with the given arguments, never through a shell, with
// standard input from /dev/null and no inherited descriptors, in a process group of its own
// (SpawnedChild), and ended by the kernel should the daemon die first.
// Blocks until the child exits or the time limit passes (then the child's whole group is killed
// and the child reaped), also when the child closed its outputs but keeps running, or exited
// while something it started holds them open. A command that prints more than
// kMaxCommandOutputBytes is ended the same way and reported by `output_too_large`, with no
// exit status. Call it off the runtime workers, from a thread that lives until it returns (the
// lanes' threads do): the child's tie to the daemon's life is a tie to that thread.
CommandOutput run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = kDefaultCommandTimeout);

// The same, entered in `running` while it runs, so that the stop of the lanes it runs on ends
// it at once (its whole group, as the time limit would) instead of waiting for it. The
// daemon's commands all go through here: a stop may come from the first step of start-up on.
CommandOutput run_command(RunningCommands& running, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = kDefaultCommandTimeout);

}  // namespace mp
