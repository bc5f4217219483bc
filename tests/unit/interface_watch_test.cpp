#include "ebpf/interface_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace mp {
namespace {

constexpr const char* kWatchedIface = "br-lan";
constexpr int kWatchStartIndex = 5;

// The interface as one check sees it, and what the watch may do to it.
struct WatchedMoment {
  int ifindex = kWatchStartIndex;  // 0: no interface of that name
  bool has_ipv4 = true;
  bool attach_works = true;
  bool subnets_work = true;
};

// What the watch left after that check.
struct WatchOutcome {
  bool degraded = false;
  std::vector<int> attached = {};  // the attach calls of this check
  int subnet_writes = 0;           // in this check
  int disappeared_lines = 0;       // in this check
};

struct WatchStep {
  WatchedMoment world;
  WatchOutcome after;
};

struct WatchedWorld {
  WatchedMoment now;
  std::vector<int> attached;
  int subnet_writes = 0;
  std::optional<Ipv4Address> written_address;

  InterfaceWatchIo io() {
    return InterfaceWatchIo{
        .index_of =
            [this](const std::string& name) { return name == kWatchedIface ? now.ifindex : 0; },
        .read_info = [this](const std::string&) -> Result<InterfaceInfo> {
          if (!now.has_ipv4) return fail("Failed to get interface information for 'br-lan'");
          InterfaceInfo info;
          info.ipv4 = Ipv4Address{192, 168, 1, static_cast<std::uint8_t>(now.ifindex)};
          info.netmask = Ipv4Address{255, 255, 255, 0};
          return info;
        },
        .write_subnets = [this](const InterfaceInfo& info) -> Result<void> {
          if (!now.subnets_work) return fail("update WEMB_IPV4_NET: Bad file descriptor");
          ++subnet_writes;
          written_address = info.ipv4;
          return {};
        },
        .attach = [this](int ifindex) -> Result<void> {
          attached.push_back(ifindex);
          if (!now.attach_works) return fail("Failed to attach shared ingress program");
          return {};
        },
    };
  }
};

int lines_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

TEST(InterfaceWatch, PutsTheClassifiersBackOnARecreatedInterface) {
  const WatchedMoment present{};
  const WatchedMoment gone{.ifindex = 0};
  const WatchedMoment back_bare{.ifindex = 9, .has_ipv4 = false};
  const WatchedMoment back{.ifindex = 9};
  struct Case {
    const char* name;
    std::vector<WatchStep> steps;
  };
  const Case cases[] = {
      {"an interface that stays is left alone", {{present, {}}, {present, {}}}},
      {"deleted, then back with its address: maps rewritten, then attached",
       {{gone, {.degraded = true, .disappeared_lines = 1}},
        {gone, {.degraded = true}},
        {back_bare, {.degraded = true}},
        {back, {.attached = {9}, .subnet_writes = 1}},
        {back, {}}}},
      {"deleted and recreated between two checks",
       {{back, {.attached = {9}, .subnet_writes = 1, .disappeared_lines = 1}}, {back, {}}}},
      {"a failed attach is retried without writing the maps again",
       {{{.ifindex = 9, .attach_works = false},
         {.degraded = true, .attached = {9}, .subnet_writes = 1, .disappeared_lines = 1}},
        {{.ifindex = 9, .attach_works = false}, {.degraded = true, .attached = {9}}},
        {back, {.attached = {9}}}}},
      {"a failed map write is retried before anything is attached",
       {{{.ifindex = 9, .subnets_work = false}, {.degraded = true, .disappeared_lines = 1}},
        {back, {.attached = {9}, .subnet_writes = 1}}}},
      {"gone again after coming back",
       {{back, {.attached = {9}, .subnet_writes = 1, .disappeared_lines = 1}},
        {gone, {.degraded = true, .disappeared_lines = 1}},
        {{.ifindex = 12}, {.attached = {12}, .subnet_writes = 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedWorld world;
    InterfaceWatch watch(kWatchedIface, kWatchStartIndex, world.io());
    std::size_t step_number = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(::testing::Message() << "check " << ++step_number);
      world.now = step.world;
      world.attached.clear();
      world.subnet_writes = 0;
      test::LogCapture log;
      watch.check();
      const auto problem = watch.problem();
      EXPECT_EQ(problem.has_value(), step.after.degraded);
      if (problem) {
        EXPECT_NE(problem->find(kWatchedIface), std::string::npos) << *problem;
      }
      EXPECT_EQ(world.attached, step.after.attached);
      EXPECT_EQ(world.subnet_writes, step.after.subnet_writes);
      if (step.after.subnet_writes > 0) {
        EXPECT_EQ(world.written_address,
                  (Ipv4Address{192, 168, 1, static_cast<std::uint8_t>(step.world.ifindex)}));
      }
      const auto lines = log.lines();
      EXPECT_EQ(lines_containing(lines,
                                 "[ERROR marrowtide_pellmoray::ebpf::shared] Interface "
                                 "br-lan disappeared"),
                step.after.disappeared_lines);
      EXPECT_EQ(lines_containing(lines, "Interface br-lan is back (index "),
                step.after.attached.empty() || step.after.degraded ? 0 : 1);
    }
  }
}

}  // namespace
}  // namespace mp
