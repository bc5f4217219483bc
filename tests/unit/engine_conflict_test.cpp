/*
 * Checks how running engines that would clash over an interface are found. engine_targeting looks
 * at one process's argument list and returns a label only for a recognised program given --iface
 * with exactly the asked interface. detect_conflicting_engine_in walks a directory laid out like
 * /proc, reading each numeric entry's cmdline and skipping the caller's own pid and entries it
 * cannot use. format_conflict renders a hit as a message.
 */
#include "engine_guard/conflict.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace mp {
namespace {

namespace fs = std::filesystem;

// Joins arguments with a NUL after each, the layout of /proc/<pid>/cmdline, so the files below
// read like a process table.
std::string cmdline(std::initializer_list<std::string> arguments) {
  std::string text;
  for (const auto& a : arguments) {
    text += a;
    text.push_back('\0');
  }
  return text;
}

TEST(EngineConflict, RecognisesEnginesTargetingTheInterface) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> label;
  };
  // A match needs the exact program name, case included, and the exact interface. br-lan0, an
  // interpreter running a script, a trailing --iface with no value, a path ending in .. and an
  // empty list all give no label.
  const Row rows[] = {
      {"eqosd by path, --iface and name apart",
       {"/usr/sbin/eqosd", "-c", "x", "--iface", "br-lan"},
       "eQoS"},
      {"velnor with --iface=", {"velnor", "--iface=br-lan"}, "Velnor"},
      {"eqos with trailing slash", {"/opt/eqos/", "--iface", "br-lan"}, "eQoS"},
      {"--iface as the program argument itself", {"eqos", "x", "--iface", "br-lan"}, "eQoS"},
      {"longer interface name", {"eqos", "--iface=br-lan0"}, std::nullopt},
      {"interpreter running eqos.py", {"python3", "eqos.py", "--iface", "br-lan"}, std::nullopt},
      {"name differs in case", {"EQOS", "--iface", "br-lan"}, std::nullopt},
      {"--iface last without value", {"velnor", "br-lan", "--iface"}, std::nullopt},
      {"no arguments", {}, std::nullopt},
      {"program ending in ..", {"velnor/..", "--iface", "br-lan"}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(engine_targeting(row.arguments, "br-lan"), row.label);
  }
}

TEST(EngineConflict, ScansTheProcessTableSkippingOwnAndUnreadableEntries) {
  // The pid in the directory name keeps concurrent runs apart, and removing it first clears
  // whatever an earlier run left behind.
  const fs::path root = fs::temp_directory_path() / ("mp-proc-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto process = [&](const std::string& entry, const std::string& text) {
    fs::create_directories(root / entry);
    std::ofstream(root / entry / "cmdline", std::ios::binary) << text;
  };
  process("self", cmdline({"eqos", "--iface", "br-lan"}));      // not a number
  process("100", cmdline({"eqos", "--iface", "br-lan"}));       // our own pid
  // The explicit length of 19 keeps the embedded NULs, at which the C-string constructor would
  // otherwise stop.
  process("101", std::string("velnor\0--iface\0br-\xff", 19));  // not UTF-8
  fs::create_directories(root / "102");                         // no cmdline
  process("103", "");
  // Pid 100 is passed as the caller's own, so entry 100 is skipped and none of the other entries
  // counts either.
  EXPECT_EQ(detect_conflicting_engine_in(root, "br-lan", 100), std::nullopt);

  process("104", cmdline({"/usr/bin/velnor", "--iface=br-lan"}));
  const auto conflict = detect_conflicting_engine_in(root, "br-lan", 100);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(format_conflict(*conflict), "Velnor process 104 already targets interface 'br-lan'");
  // A missing root gives no conflict rather than an error.
  EXPECT_EQ(detect_conflicting_engine_in(root / "missing", "br-lan", 100), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace mp
