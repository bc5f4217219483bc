/*
 * Drives an InterfaceWatch through scripted checks against a fake system and verifies what it
 * attaches, what it writes, what it logs and what it reports as its health problem. WatchedWorld
 * gives the watch an InterfaceWatchIo whose callbacks all read and change one shared
 * WatchedMoment, so each check is written as the moment it sees and the outcome it expects.
 * walk_checks keeps one watch across all of a case's checks. For each check it swaps in the
 * moment, clears the per-check counters and captures only that check's log lines, so the
 * expectations exercise the watch's own memory between checks. The last test instead runs the
 * coroutine watch_interface on an io_context with a one-thread pool and stops it while a look is
 * held inside a callback.
 */
#include "ebpf/interface_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ebpf/loader_log.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace mp {
namespace {

// The only name index_of answers for; any other name has index 0.
constexpr const char* kWatchedIface = "br-lan";
// The index the watch is built with, which a default WatchedMoment also has. A check on a default
// moment therefore sees the same interface, while another index such as 9 reads as the interface
// recreated.
constexpr int kWatchStartIndex = 5;

// The interface as one check sees it, and what the watch may do to it.
struct WatchedMoment {
  int ifindex = kWatchStartIndex;  // 0: no interface of that name
  bool has_ipv4 = true;
  bool attach_works = true;
  bool subnets_work = true;
  std::vector<TcHook> missing = {};   // hooks another tool took our classifier off
  std::vector<TcHook> going = {};     // taken off right after the look, before the attach
  std::vector<TcHook> refused = {};   // hooks whose attach fails (the others go back on)
  const char* loader_line = nullptr;  // what the loader writes during an attach
  bool hooks_readable = true;
  const char* blocked = nullptr;   // why the hooks cannot take the classifiers, if they cannot
  bool deleted_in_attach = false;  // the interface goes while the attach runs, which then fails
};

// What the watch left after that check.
struct WatchOutcome {
  bool degraded = false;
  std::vector<int> attached = {};  // the attach calls of this check
  int subnet_writes = 0;           // in this check
  int disappeared_lines = 0;       // in this check
};

// One check of the first test: the moment that check sees, and what must hold after it.
struct WatchStep {
  WatchedMoment world;
  WatchOutcome after;
};

// The fake system shared by one walk and its watch. `now` is what the callbacks read and change,
// and the other members record what they did. walk_checks resets attached and subnet_writes on
// every check, while written_address keeps the last write.
struct WatchedWorld {
  WatchedMoment now;
  std::vector<int> attached;
  int subnet_writes = 0;
  std::optional<Ipv4Address> written_address;

  // The callbacks capture this, so the world must outlive any watch built from them.
  InterfaceWatchIo io() {
    return InterfaceWatchIo{
        .index_of =
            [this](const std::string& name) { return name == kWatchedIface ? now.ifindex : 0; },
        .read_info = [this](const std::string&) -> Result<InterfaceInfo> {
          // A moment without an IPv4 address makes the read fail, as for back_bare, where the
          // interface is back but has no address yet.
          if (!now.has_ipv4) return fail("Failed to get interface information for 'br-lan'");
          InterfaceInfo info;
          info.ipv4 = Ipv4Address{192, 168, 1, static_cast<std::uint8_t>(now.ifindex)};
          info.netmask = Ipv4Address{255, 255, 255, 0};
          return info;
        },
        .write_subnets = [this](const InterfaceInfo& info) -> Result<void> {
          // A failed write leaves subnet_writes and written_address untouched, so the check sees
          // no write.
          if (!now.subnets_work) return fail("update WEMB_IPV4_NET: Bad file descriptor");
          ++subnet_writes;
          written_address = info.ipv4;
          return {};
        },
        .attach = [this](int ifindex) -> Result<std::vector<TcHook>> {
          // Each call is recorded before any failure, so a failed attach still shows in
          // `attached`.
          attached.push_back(ifindex);
          // The loader's line is logged while the attach is still running, so in the log it comes
          // before whatever the watch logs about the result.
          if (now.loader_line) log_loader_line({spdlog::level::err, now.loader_line});
          // Setting the index to 0 makes every later index_of in this check see the interface as
          // gone.
          if (now.deleted_in_attach) {
            now.ifindex = 0;
            return fail("Failed to attach shared ingress program to br-lan: No such device");
          }
          if (!now.attach_works) return fail("Failed to attach shared ingress program");
          // Splits the missing hooks into those not refused, which go back on, and refused ones,
          // which stay off. For example, missing {ingress, egress} with refused {ingress} puts
          // egress back, leaves missing as {ingress} and fails, so the next look reports ingress
          // only.
          std::vector<TcHook> put_back;
          std::vector<TcHook> left;
          for (const auto hook : now.missing) {
            (std::ranges::find(now.refused, hook) == now.refused.end() ? put_back : left)
                .push_back(hook);
          }
          now.missing = left;
          // A partial attach fails even though the hooks it put back are already off `missing`.
          if (!left.empty()) return fail("Failed to attach shared ingress program");
          // On success the hooks put back are returned; when nothing was missing the list is
          // empty.
          return put_back;
        },
        .missing_hooks = [this]() -> Result<std::vector<TcHook>> {
          // An unreadable hook state is an error, not an empty list; the second test expects no
          // attach in that check and a normal look in the next.
          if (!now.hooks_readable) return fail("Operation not permitted (os error 1)");
          // The look returns what is missing now, and only then do the `going` hooks go too, so
          // the attach sees more missing than the look reported. For example, missing {egress}
          // with going {ingress} returns {egress}, yet the attach puts both back.
          const auto seen = now.missing;
          now.missing.insert(now.missing.end(), now.going.begin(), now.going.end());
          // Cleared so that a second look within the same check does not add them again.
          now.going.clear();
          return seen;
        },
        .hooks_blocked = [this](int ifindex) -> std::optional<std::string> {
          // Only the index the moment currently has can be blocked, so an index the interface no
          // longer has never reads as blocked.
          if (ifindex != now.ifindex || !now.blocked) return std::nullopt;
          return std::string(now.blocked);
        },
        .unless_stopping = {},
    };
  }
};

// Counts the lines that contain the text anywhere; a line holding it twice counts once.
int lines_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// One watch taken through a case's checks: each check runs on the world it gives, with the calls
// of the check before forgotten, and `expect` judges it by the watch, the world and the lines
// logged during it.
template <typename Check, typename Expect>
void walk_checks(const std::vector<Check>& checks, Expect expect) {
  // Declared before the watch, which captures it through io(), so the watch is destroyed first.
  WatchedWorld world;
  // One watch for the whole case, so what it remembers from earlier checks, such as a failure
  // already logged or the index it last saw, carries over.
  InterfaceWatch watch(kWatchedIface, kWatchStartIndex, world.io());
  std::size_t check_number = 0;
  for (const Check& check : checks) {
    SCOPED_TRACE(::testing::Message() << "check " << ++check_number);
    // The moment is replaced whole, so fields a step leaves out take their defaults: an intact
    // interface at index 5.
    world.now = check.world;
    // Only this check's calls are counted; written_address is kept and compared only after a check
    // that wrote.
    world.attached.clear();
    world.subnet_writes = 0;
    // Captures only the lines logged during this check.
    test::LogCapture log;
    watch.check();
    expect(check, watch, world, log.lines());
  }
}

// Whether health is degraded by the watch; when it is, the reason names the interface.
void expect_degraded(const InterfaceWatch& watch, bool degraded) {
  // Degraded means exactly that a problem is reported, and any reason must name br-lan.
  const auto problem = watch.problem();
  EXPECT_EQ(problem.has_value(), degraded);
  if (problem) {
    EXPECT_NE(problem->find(kWatchedIface), std::string::npos) << *problem;
  }
}

// Follows the interface by name through deletion and recreation under a new index: the expected
// attach carries the new index, and the written address ends in it.
TEST(InterfaceWatch, PutsTheClassifiersBackOnARecreatedInterface) {
  // present keeps index 5 and gone has no interface of the name. back_bare is back at index 9
  // without an address, so the read fails and nothing is written or attached; back has index 9
  // with an address.
  const WatchedMoment present{};
  const WatchedMoment gone{.ifindex = 0};
  const WatchedMoment back_bare{.ifindex = 9, .has_ipv4 = false};
  const WatchedMoment back{.ifindex = 9};
  struct Case {
    const char* name;
    std::vector<WatchStep> steps;
  };
  // The disappeared line is expected once per loss, not on every check while the interface stays
  // gone. A failed attach is retried with subnet_writes at 0, since the maps were already written.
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
    walk_checks(c.steps, [](const WatchStep& step, const InterfaceWatch& watch,
                            const WatchedWorld& world, const std::vector<std::string>& lines) {
      expect_degraded(watch, step.after.degraded);
      EXPECT_EQ(world.attached, step.after.attached);
      EXPECT_EQ(world.subnet_writes, step.after.subnet_writes);
      // The written address must carry this check's index, 9 or 12, which shows the maps were
      // written for the recreated interface.
      if (step.after.subnet_writes > 0) {
        EXPECT_EQ(world.written_address,
                  (Ipv4Address{192, 168, 1, static_cast<std::uint8_t>(step.world.ifindex)}));
      }
      // The disappeared line is logged at error level and counted per check.
      EXPECT_EQ(lines_containing(lines,
                                 "[ERROR marrowtide_pellmoray::ebpf::shared] Interface "
                                 "br-lan disappeared"),
                step.after.disappeared_lines);
      // The back line is expected exactly when the check attached and ended healthy; a failed
      // attach that leaves health degraded logs none.
      EXPECT_EQ(lines_containing(lines, "Interface br-lan is back (index "),
                step.after.attached.empty() || step.after.degraded ? 0 : 1);
    });
  }
}

// Another tool takes a classifier off its hook while the interface stays (a recreated clsact
// qdisc, a deleted filter, a detached tcx link): logged once, health degraded while the
// classifiers are not back, and both are attached again with the same index at once.
TEST(InterfaceWatch, PutsBackAClassifierTakenOffItsHook) {
  // All four keep index 5, so the interface stays and only its hooks change; neither_refused fails
  // every attach.
  const WatchedMoment intact{};
  const WatchedMoment no_ingress{.missing = {TcHook::ingress}};
  const WatchedMoment neither{.missing = {TcHook::ingress, TcHook::egress}};
  const WatchedMoment neither_refused{.attach_works = false,
                                      .missing = {TcHook::ingress, TcHook::egress}};
  struct Check {
    WatchedMoment world;
    bool degraded = false;
    std::vector<int> attached = {};
    const char* lost_line = nullptr;  // the error line of this check, if any
    const char* back_line = nullptr;  // the info line of this check, if any
    // Times the watch logs its failure to attach again in this check; the refused-twice case
    // expects it on the first failure only.
    int failure_lines = 0;
  };
  struct Case {
    const char* name;
    std::vector<Check> checks;
  };
  const char* lost_ingress =
      "Interface br-lan lost its ingress classifier: its traffic is not counted, limited or "
      "captured until the classifiers are attached again";
  const char* lost_both =
      "Interface br-lan lost its ingress and egress classifiers: its traffic is not counted, "
      "limited or captured until the classifiers are attached again";
  const char* ingress_back =
      "Interface br-lan has its ingress classifier again: classifiers attached again";
  const char* both_back =
      "Interface br-lan has its ingress and egress classifiers again: classifiers attached again";
  // An unreadable hook state is neither healthy-with-attach nor degraded, and the next readable
  // look acts on what it finds.
  const Case cases[] = {
      {"intact hooks are only looked at", {{.world = intact}, {.world = intact}}},
      {"the ingress filter deleted: attached again at once",
       {{.world = no_ingress,
         .attached = {kWatchStartIndex},
         .lost_line = lost_ingress,
         .back_line = ingress_back},
        {.world = intact}}},
      {"the clsact qdisc deleted, the attach refused twice: one error, degraded until it works",
       {{.world = neither_refused,
         .degraded = true,
         .attached = {kWatchStartIndex},
         .lost_line = lost_both,
         .failure_lines = 1},
        {.world = neither_refused, .degraded = true, .attached = {kWatchStartIndex}},
        {.world = neither, .attached = {kWatchStartIndex}, .back_line = both_back},
        {.world = intact}}},
      {"hooks that cannot be read are looked at again next time",
       {{.world = {.hooks_readable = false}},
        {.world = no_ingress,
         .attached = {kWatchStartIndex},
         .lost_line = lost_ingress,
         .back_line = ingress_back}}},
      {"the interface deleted while a classifier is off: it is gone, not lost",
       {{.world = neither_refused,
         .degraded = true,
         .attached = {kWatchStartIndex},
         .lost_line = lost_both,
         .failure_lines = 1},
        {.world = {.ifindex = 0}, .degraded = true},
        {.world = {.ifindex = 9}, .attached = {9}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    walk_checks(c.checks, [](const Check& check, const InterfaceWatch& watch,
                             const WatchedWorld& world, const std::vector<std::string>& lines) {
      expect_degraded(watch, check.degraded);
      EXPECT_EQ(world.attached, check.attached);
      // Exactly one error line about a loss in each check that expects one, and it must have the
      // expected full text.
      EXPECT_EQ(lines_containing(lines,
                                 "[ERROR marrowtide_pellmoray::ebpf::shared] Interface "
                                 "br-lan lost its "),
                check.lost_line ? 1 : 0);
      if (check.lost_line) {
        EXPECT_EQ(lines_containing(lines, check.lost_line), 1);
      }
      // Likewise, exactly one info line of classifiers back, matched against its full text.
      EXPECT_EQ(lines_containing(lines,
                                 "[INFO  marrowtide_pellmoray::ebpf::shared] Interface "
                                 "br-lan has its "),
                check.back_line ? 1 : 0);
      if (check.back_line) {
        EXPECT_EQ(lines_containing(lines, check.back_line), 1);
      }
      // Counts every line that reports a failure to attach again, including lines that carry a
      // failure count.
      EXPECT_EQ(lines_containing(lines, "Failed to attach the classifiers to br-lan again"),
                check.failure_lines);
    });
  }
}

// What the lines and health name follows what each look finds, not what the first look of a loss
// found: a look that straddles another tool's change sees one hook go and the next look the
// other, a classifier can go back on while the other cannot, and the loader's own line of a
// refused attach repeats with the watch's failure line, so it is counted with it.
TEST(InterfaceWatch, NamesTheClassifiersMissingOrPutBackAtEachLook) {
  // The words the lines use for one classifier or for both.
  constexpr const char* kIngress = "ingress classifier";
  constexpr const char* kEgress = "egress classifier";
  constexpr const char* kBoth = "ingress and egress classifiers";
  // Two different loader lines, so a repeat of the same line can be told apart from a new one.
  constexpr const char* kMismatch =
      "libbpf: Kernel error message: Protocol mismatch for filter with specified priority";
  constexpr const char* kExists = "libbpf: Kernel error message: Exclusivity flag on";
  const std::vector<TcHook> both = {TcHook::ingress, TcHook::egress};
  struct Look {
    WatchedMoment world;
    const char* lost = nullptr;    // the classifiers its "lost its" line names, if it logs one
    const char* back = nullptr;    // those its "has its ... again" line names, if it logs one
    const char* reason = nullptr;  // those health names as lost after it; none: healthy
    bool gone = false;             // health says the classifiers are detached instead
    int loader_lines = 0;
    const char* failure_count = nullptr;  // "(<n> failures in a row)" logged by it, if any
  };
  // The same look `times` times in a row.
  const auto repeated = [](const Look& look, int times) { return std::vector<Look>(times, look); };
  // Concatenates runs of looks. The loader case below uses it for one first look, eight repeats
  // and one last refused look: ten failures in a row, where the tenth logs "(10 failures in a
  // row)" and only the first logs the loader's line.
  const auto joined = [](std::vector<std::vector<Look>> parts) {
    std::vector<Look> looks;
    for (auto& part : parts) looks.insert(looks.end(), part.begin(), part.end());
    return looks;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  // In the first case the look sees only egress, so the lost line names egress; the attach then
  // also puts back ingress, which went after the look, so the back line names both. In the
  // changed-loader-line case the third look logs the new line again with "(2 failures in a row)".
  const Case cases[] = {
      {"both taken off while the look was under way: the attach names both",
       {{.world = {.missing = {TcHook::egress}, .going = {TcHook::ingress}},
         .lost = kEgress,
         .back = kBoth},
        {.world = {}}}},
      {"both taken off, the first look saw one: the next look names both",
       {{.world = {.attach_works = false, .missing = {TcHook::egress}},
         .lost = kEgress,
         .reason = kEgress},
        {.world = {.attach_works = false, .missing = both}, .lost = kBoth, .reason = kBoth},
        {.world = {.missing = both}, .back = kBoth}}},
      {"one taken off after the look of a failed attach: the next look reports it",
       {{.world = {.attach_works = false, .missing = {TcHook::egress}, .going = {TcHook::ingress}},
         .lost = kEgress,
         .reason = kEgress},
        {.world = {.attach_works = false, .missing = both}, .lost = kBoth, .reason = kBoth}}},
      {"the egress classifier put back while the ingress one cannot follow",
       {{.world = {.missing = both, .refused = {TcHook::ingress}},
         .lost = kBoth,
         .reason = kIngress},
        {.world = {.missing = {TcHook::ingress}, .refused = {TcHook::ingress}}, .reason = kIngress},
        {.world = {.missing = {TcHook::ingress}}, .back = kIngress}}},
      {"the egress classifier back by itself while the ingress one is still off",
       {{.world = {.attach_works = false, .missing = both}, .lost = kBoth, .reason = kBoth},
        {.world = {.attach_works = false, .missing = {TcHook::ingress}}, .reason = kIngress},
        {.world = {.missing = {TcHook::ingress}}, .back = kIngress}}},
      {"the classifier put back goes again: lost again",
       {{.world = {.missing = both, .refused = {TcHook::ingress}},
         .lost = kBoth,
         .reason = kIngress},
        {.world = {.missing = both, .refused = {TcHook::ingress}},
         .lost = kBoth,
         .reason = kIngress},
        {.world = {.missing = {TcHook::ingress}}, .back = kIngress}}},
      {"the loader's line of a refused attach is logged with the first failure, then counted",
       joined({{{.world = {.missing = {TcHook::egress},
                           .refused = {TcHook::egress},
                           .loader_line = kMismatch},
                 .lost = kEgress,
                 .reason = kEgress,
                 .loader_lines = 1}},
               repeated({.world = {.missing = {TcHook::egress},
                                   .refused = {TcHook::egress},
                                   .loader_line = kMismatch},
                         .reason = kEgress},
                        8),
               {{.world = {.missing = {TcHook::egress},
                           .refused = {TcHook::egress},
                           .loader_line = kMismatch},
                 .reason = kEgress,
                 .failure_count = "(10 failures in a row)"},
                {.world = {.missing = {TcHook::egress}}, .back = kEgress}}})},
      {"another line of the loader is another failure",
       {{.world = {.attach_works = false, .missing = both, .loader_line = kMismatch},
         .lost = kBoth,
         .reason = kBoth,
         .loader_lines = 1},
        {.world = {.attach_works = false, .missing = both, .loader_line = kMismatch},
         .reason = kBoth},
        {.world = {.attach_works = false, .missing = both, .loader_line = kExists},
         .reason = kBoth,
         .loader_lines = 1,
         .failure_count = "(2 failures in a row)"},
        {.world = {.attach_works = false, .missing = both, .loader_line = kExists},
         .reason = kBoth}}},
      {"recreated with another tool's filter at our priority on ingress: the egress classifier "
       "goes on, the ingress one is lost until it can follow",
       {{.world = {.ifindex = 9, .missing = both, .refused = {TcHook::ingress}},
         .lost = kIngress,
         .reason = kIngress},
        {.world = {.ifindex = 9, .missing = {TcHook::ingress}, .refused = {TcHook::ingress}},
         .reason = kIngress},
        {.world = {.ifindex = 9, .missing = {TcHook::ingress}}, .back = kIngress},
        {.world = {.ifindex = 9}}}},
      {"recreated with both hooks refused: both are lost until they can go on",
       {{.world = {.ifindex = 9, .missing = both, .refused = both}, .lost = kBoth, .reason = kBoth},
        {.world = {.ifindex = 9, .missing = both, .refused = both}, .reason = kBoth},
        {.world = {.ifindex = 9, .missing = both}, .back = kBoth},
        {.world = {.ifindex = 9}}}},
      {"recreated, then deleted while the attach ran: gone, not lost",
       {{.world = {.ifindex = 9, .missing = both, .deleted_in_attach = true}, .gone = true},
        {.world = {.ifindex = 0}, .gone = true},
        {.world = {.ifindex = 12, .missing = both}}}},
      {"the loader's line of an attach that worked is logged as it came",
       {{.world = {.missing = {TcHook::ingress}, .loader_line = kExists},
         .lost = kIngress,
         .back = kIngress,
         .loader_lines = 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    walk_checks(c.looks, [](const Look& look, const InterfaceWatch& watch, const WatchedWorld&,
                            const std::vector<std::string>& lines) {
      // Counts every lost line first, so a second one would fail even with other names, then
      // checks the names in the one expected.
      EXPECT_EQ(lines_containing(lines, "Interface br-lan lost its "), look.lost ? 1 : 0);
      if (look.lost) {
        EXPECT_EQ(lines_containing(
                      lines, fmt::format("[ERROR marrowtide_pellmoray::ebpf::shared] Interface "
                                         "br-lan lost its {}: its traffic is not counted, "
                                         "limited or captured until the classifiers are "
                                         "attached again",
                                         look.lost)),
                  1);
      }
      EXPECT_EQ(lines_containing(lines, "Interface br-lan has its "), look.back ? 1 : 0);
      if (look.back) {
        EXPECT_EQ(lines_containing(
                      lines, fmt::format("[INFO  marrowtide_pellmoray::ebpf::shared] Interface "
                                         "br-lan has its {} again: classifiers attached again",
                                         look.back)),
                  1);
      }
      // The health reason names what the latest look still lacks; a gone interface replaces it
      // with the detached reason, and no reason means healthy.
      auto reason = look.reason
                        ? std::optional(fmt::format("interface br-lan lost its {}: its classifiers "
                                                    "are not all attached",
                                                    look.reason))
                        : std::nullopt;
      if (look.gone) reason = "interface br-lan is gone: its classifiers are detached";
      EXPECT_EQ(watch.problem(), reason);
      // The loader's line as the capture shows it, with the libbpf logger at error level.
      const auto loader = std::ranges::find_if(
          lines, [](const std::string& line) { return line.starts_with("[ERROR libbpf] "); });
      // 0 on the looks that repeat the same loader line, since only its first occurrence, or a new
      // line, is logged.
      EXPECT_EQ(lines_containing(lines, "[ERROR libbpf] libbpf: "), look.loader_lines);
      if (look.failure_count) {
        EXPECT_EQ(lines_containing(lines, look.failure_count), 1);
      }
      // The loader's line comes before the failure it belongs to, as it was written.
      const auto failure = std::ranges::find_if(lines, [](const std::string& line) {
        return line.find("Failed to attach the classifiers to br-lan again") != std::string::npos &&
               line.find(" failures in a row)") == std::string::npos;
      });
      // The order is compared only when a check logged both.
      if (loader != lines.end() && failure != lines.end()) {
        EXPECT_LT(loader - lines.begin(), failure - lines.begin());
      }
    });
  }
}

// A tool swapped the clsact qdisc for another (the legacy ingress qdisc takes filters for
// either side and runs them all on ingress). The classifiers are not put under it: health says
// why, the failure is logged once, and they are attached once the hooks can take them again.
TEST(InterfaceWatch, AttachesNothingToHooksThatCannotTakeTheClassifiers) {
  // The reason hooks_blocked gives; it reappears in both the health reason and the failure line.
  constexpr const char* kIngressQdisc =
      "the qdisc at ffff: of br-lan is ingress, not clsact: the netlink backend needs clsact there";
  const std::string blocked_reason =
      std::string("interface br-lan cannot take its classifiers: ") + kIngressQdisc;
  const std::string blocked_line =
      std::string(
          "[ERROR marrowtide_pellmoray::ebpf::shared] Failed to attach the classifiers to "
          "br-lan again: ") +
      kIngressQdisc;
  // swapped has both classifiers off and the hooks blocked; refused has them off with every attach
  // failing.
  const WatchedMoment swapped{.missing = {TcHook::ingress, TcHook::egress},
                              .blocked = kIngressQdisc};
  const WatchedMoment refused{.attach_works = false, .missing = {TcHook::ingress, TcHook::egress}};
  struct Check {
    WatchedMoment world;
    // The exact health reason expected after the check; none means healthy.
    std::optional<std::string> problem = std::nullopt;
    std::vector<int> attached = {};
    int blocked_lines = 0;
    int back_lines = 0;
  };
  struct Case {
    const char* name;
    std::vector<Check> checks;
  };
  // While the hooks are blocked nothing is attached, and the blocked line is logged once however
  // many checks it lasts. Once an attach is tried and refused, the lost classifiers become the
  // reason instead.
  const Case cases[] = {
      {"swapped, then clsact back: attached once it can be",
       {{.world = swapped, .problem = blocked_reason, .blocked_lines = 1},
        {.world = swapped, .problem = blocked_reason},
        {.world = swapped, .problem = blocked_reason},
        {.world = {.missing = {TcHook::ingress, TcHook::egress}},
         .attached = {kWatchStartIndex},
         .back_lines = 1},
        {.world = {}}}},
      {"swapped, then an attach that fails: the lost classifiers are the reason again",
       {{.world = swapped, .problem = blocked_reason, .blocked_lines = 1},
        {.world = refused,
         .problem = "interface br-lan lost its ingress and egress classifiers: its classifiers "
                    "are not all attached",
         .attached = {kWatchStartIndex}},
        {.world = {.missing = {TcHook::ingress, TcHook::egress}},
         .attached = {kWatchStartIndex},
         .back_lines = 1}}},
      {"recreated with the qdisc in place: nothing attached until it goes",
       {{.world = {.ifindex = 9, .blocked = kIngressQdisc},
         .problem = blocked_reason,
         .blocked_lines = 1},
        {.world = {.ifindex = 9}, .attached = {9}, .back_lines = 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    walk_checks(c.checks, [&](const Check& check, const InterfaceWatch& watch,
                              const WatchedWorld& world, const std::vector<std::string>& lines) {
      EXPECT_EQ(watch.problem(), check.problem);
      EXPECT_EQ(world.attached, check.attached);
      EXPECT_EQ(lines_containing(lines, blocked_line), check.blocked_lines);
      // This back line is the one the blocked case expects, distinct from the "has its ... again"
      // line of the hook tests.
      EXPECT_EQ(lines_containing(lines, "Classifiers attached to br-lan again after "),
                check.back_lines);
    });
  }
}

// The stop while a look is under way (held up in the kernel, under a loaded machine): the watch
// ends only once that look has, so that the data plane is not released under it, and the look
// attaches nothing and logs nothing from the stop on.
TEST(InterfaceWatch, ALookUnderWayAtTheStopEndsBeforeTheWatchAndDoesNothingAfterIt) {
  // The callback the look is held in.
  enum class HeldIn { look, attach };
  struct Row {
    const char* name;
    HeldIn held_in;
    int attaches;  // by that look
  };
  const Row rows[] = {
      {"held in its look at the hooks: no attach follows", HeldIn::look, 0},
      {"held in its attach: what it put back is not reported", HeldIn::attach, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context loop;
    // One thread: while the held callback occupies it, nothing else queued on the lane can run.
    auto lane = std::make_shared<BlockingPool>(1);
    auto notifier = std::make_shared<ShutdownNotifier>();
    std::promise<void> entered;
    std::promise<void> release;
    const auto released = release.get_future().share();
    // Holds only once, on the first call at the chosen place; every later call returns at once.
    std::atomic<bool> held{false};
    const auto hold_here = [&](HeldIn where) {
      if (row.held_in != where || held.exchange(true)) return;
      // Tells the test thread the look is inside the callback, then waits until the test releases
      // it.
      entered.set_value();
      released.wait();
    };
    // Atomic because attach runs on the lane's thread while the test thread reads the count.
    std::atomic<int> attaches{0};
    // The index never moves from the start index and no hook is ever blocked; every look reports
    // ingress missing, and every attach puts ingress back.
    InterfaceWatchIo io{
        .index_of = [](const std::string&) { return kWatchStartIndex; },
        .read_info = [](const std::string&) -> Result<InterfaceInfo> { return fail("unused"); },
        .write_subnets = [](const InterfaceInfo&) -> Result<void> { return {}; },
        .attach = [&](int) -> Result<std::vector<TcHook>> {
          // Counted before the hold, so an attach held at the stop still counts as one.
          ++attaches;
          hold_here(HeldIn::attach);
          return std::vector<TcHook>{TcHook::ingress};
        },
        .missing_hooks = [&]() -> Result<std::vector<TcHook>> {
          hold_here(HeldIn::look);
          return std::vector<TcHook>{TcHook::ingress};
        },
        .hooks_blocked = [](int) -> std::optional<std::string> { return std::nullopt; },
        .unless_stopping =
            [&notifier](const std::function<void()>& step) {
              // Hands each guarded step to the notifier's latch, which the notify below sets.
              return notifier->latch().run_unless_set(step);
            },
    };
    // Shared, since watch_interface is handed it too.
    auto watch = std::make_shared<InterfaceWatch>(kWatchedIface, kWatchStartIndex, io);
    std::atomic<bool> ended{false};
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          // Runs the watch with a 10 ms period; ended is set only after it returns.
          co_await watch_interface(watch, lane, notifier, std::chrono::milliseconds(10));
          ended = true;
        },
        asio::detached);
    auto look_entered = entered.get_future();
    // Polls the loop until the look is inside the held callback; eventually retries the condition
    // until it holds or gives up.
    ASSERT_TRUE(test::eventually([&] {
      loop.poll();
      return look_entered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));

    // Capture starts only after the look is held, so only lines from the stop on are compared.
    std::optional<test::LogCapture> log(std::in_place);
    // The stop, while the look is still held.
    notifier->notify();
    // All that the stop sets off on the loop runs here: the look holds the lane's one thread,
    // so nothing else can add to it.
    while (loop.poll() > 0) {
    }
    EXPECT_FALSE(ended) << "the watch ended while its look was under way";
    // Lets the held callback return; from here on the watch may end.
    release.set_value();
    // The watch must now end, with the loop still polled so it can finish.
    EXPECT_TRUE(test::eventually([&] {
      loop.poll();
      return ended.load();
    }));
    // Whatever of the look is still running ends here.
    lane->drain();
    // Held in the look, the stop comes before any attach, so none follows (0); held in the attach,
    // that call had already started (1).
    EXPECT_EQ(attaches, row.attaches);
    // Nothing is logged after the stop, not even what the held attach put back.
    EXPECT_EQ(log->lines(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace mp
