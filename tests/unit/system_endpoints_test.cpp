/*
 * Tests the helpers behind the system endpoints. They read resident memory from status text, build
 * the health verdict when there is no policy engine, and fold an interface problem or module
 * problems into an existing verdict. Each test is a table of inputs and the value or verdict
 * expected back.
 */
#include "system/system_endpoints.hpp"

#include <gtest/gtest.h>

namespace mp {
namespace {

// Only the first VmRSS line counts, even when it has no number and a later one does. The key must
// start a line. The first word after it is the value in kB, and a final line without a line end is
// still read.
TEST(SystemEndpoints, ResidentMemoryComesFromTheFirstVmRssLine) {
  struct Row {
    const char* name;
    std::string status_text;
    std::optional<std::uint64_t> kib;
  };
  const Row rows[] = {
      {"usual line", "Name:\tx\nVmPeak:\t 900 kB\nVmRSS:\t    1234 kB\nVmData: 5 kB\n", 1234},
      {"first of two lines", "VmRSS: 7 kB\nVmRSS: 9 kB\n", 7},
      {"last line without a line end", "Name: x\nVmRSS:\t42", 42},
      {"no such line", "Name: x\nVmSize: 10 kB\n", std::nullopt},
      {"no word after the key", "VmRSS:   \nVmRSS: 9 kB\n", std::nullopt},
      {"word is not a number", "VmRSS: lots kB\n", std::nullopt},
      {"key must start the line", " VmRSS: 5 kB\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_resident_memory_kib(row.status_text), row.kib);
  }
}

// With a module list that includes traffic, the verdict is degraded with the data plane
// initializing. With no modules, it is healthy with the data plane disabled.
TEST(SystemEndpoints, HealthWithoutPolicyEngineDependsOnTheTrafficModule) {
  const auto degraded = health_without_policy_engine({"connection", "traffic"});
  EXPECT_EQ(degraded.state, "degraded");
  EXPECT_EQ(degraded.data_plane, "initializing");
  EXPECT_EQ(degraded.reasons, std::vector<std::string>{"policy engine is not initialized"});

  const auto healthy = health_without_policy_engine({});
  EXPECT_EQ(healthy.state, "healthy");
  EXPECT_EQ(healthy.data_plane, "disabled");
  EXPECT_TRUE(healthy.reasons.empty());
}

// An absent problem leaves the verdict as it is. A present one always sets the data plane to
// unavailable, raises healthy to degraded, keeps degraded or unavailable states, and appends its
// text after any existing reasons.
TEST(SystemEndpoints, AVanishedInterfaceDegradesHealthAndNamesItself) {
  const std::string gone = "interface br-lan is gone: its classifiers are detached";
  struct Row {
    const char* name;
    HealthVerdict verdict;
    std::optional<std::string> problem;
    HealthVerdict expected;
  };
  const Row rows[] = {
      {"interface there: the verdict stands",
       {"healthy", "ready", {}},
       std::nullopt,
       {"healthy", "ready", {}}},
      {"healthy engine", {"healthy", "ready", {}}, gone, {"degraded", "unavailable", {gone}}},
      {"the engine's reason stays first",
       {"degraded", "ready", {"kernel policy maps differ"}},
       gone,
       {"degraded", "unavailable", {"kernel policy maps differ", gone}}},
      {"unavailable is not softened",
       {"unavailable", "unavailable", {"policy engine lock is poisoned"}},
       gone,
       {"unavailable", "unavailable", {"policy engine lock is poisoned", gone}}},
      {"DNS only", {"healthy", "disabled", {}}, gone, {"degraded", "unavailable", {gone}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto verdict = with_interface_problem(row.verdict, row.problem);
    EXPECT_EQ(verdict.state, row.expected.state);
    EXPECT_EQ(verdict.data_plane, row.expected.data_plane);
    EXPECT_EQ(verdict.reasons, row.expected.reasons);
  }
}

// Problems are appended after the existing reasons and turn healthy into degraded. A conflict
// state stays conflict, the data plane is never touched, and an empty list changes nothing.
TEST(SystemEndpoints, AModulesProblemDegradesHealthAndLeavesTheDataPlaneAsItIs) {
  const std::string full =
      "the counter table is full: 1000 of its 1024 entries belong to MACs "
      "that are no device";
  struct Row {
    const char* name;
    HealthVerdict verdict;
    std::vector<std::string> problems;
    HealthVerdict expected;
  };
  const Row rows[] = {
      {"no problem: the verdict stands", {"healthy", "ready", {}}, {}, {"healthy", "ready", {}}},
      {"healthy engine", {"healthy", "ready", {}}, {full}, {"degraded", "ready", {full}}},
      {"after the engine's and the interface's reasons",
       {"degraded", "unavailable", {"kernel policy maps differ", "interface br-lan is gone"}},
       {full},
       {"degraded",
        "unavailable",
        {"kernel policy maps differ", "interface br-lan is gone", full}}},
      {"conflict is not softened",
       {"conflict", "ready", {"another engine"}},
       {full},
       {"conflict", "ready", {"another engine", full}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto verdict = with_module_problems(row.verdict, row.problems);
    EXPECT_EQ(verdict.state, row.expected.state);
    EXPECT_EQ(verdict.data_plane, row.expected.data_plane);
    EXPECT_EQ(verdict.reasons, row.expected.reasons);
  }
}

}  // namespace
}  // namespace mp
