#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ebpf/attach_data_plane.hpp"
#include "ebpf/dataplane_records.hpp"
#include "ebpf/netlink_filter.hpp"
#include "ebpf/tcx_link.hpp"
#include "runtime/latch.hpp"
#include "runtime/unless_stopping.hpp"
#include "support/call_thread.hpp"
#include "support/dummy_program.hpp"
#include "support/hook_state.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"

namespace mp {
namespace {

using test::DummyProgram;

struct Stage {
  test::TestNetwork net;
  int ifindex;
};

std::optional<Stage> make_stage() {
  auto net = test::TestNetwork::create();
  if (!net) {
    ADD_FAILURE() << net.error().message();
    return std::nullopt;
  }
  const int ifindex = test::interface_index(net->host_if());
  return Stage{std::move(*net), ifindex};
}

// The sides ("ingress", "egress") that `lines` report attached to `iface` (the name the hooks
// were attached under), once per line.
std::vector<std::string> sides_logged_attached(const std::vector<std::string>& lines,
                                               const std::string& iface) {
  std::vector<std::string> sides;
  for (const char* side : {"ingress", "egress"}) {
    const auto line = fmt::format(
        "[INFO  marrowtide_pellmoray::ebpf::shared] Shared {} program successfully attached to {}",
        side, iface);
    sides.insert(sides.end(), std::ranges::count(lines, line), side);
  }
  return sides;
}

// From here on every recvfrom() of this process fails with ENOBUFS (a netlink socket whose
// receive queue overflowed), while recvmsg() still works: the filter's own look at its hook
// reads with recv(), the loader's delete with recvmsg(). For a forked child only.
bool fail_every_recvfrom() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_recvfrom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOBUFS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST(TcxLink, PlacesProgramsByOrderAndAnchor) {
  MP_SKIP_UNLESS_ROOT("needs root to attach programs");
  auto stage = make_stage();
  ASSERT_TRUE(stage);
  auto a = DummyProgram::load("mp_a");
  auto b = DummyProgram::load("mp_b");
  ASSERT_TRUE(a && b);
  const auto anchor = TcxLink::attach(a->fd(), stage->ifindex, TcHook::egress, {kBpfFAfter, 0});
  ASSERT_TRUE(anchor.has_value()) << anchor.error().message();

  struct Row {
    const char* name;
    TcxPlacement placement;
    bool b_first;
  };
  const Row rows[] = {
      {"first goes in front", {kBpfFBefore, 0}, true},
      {"default goes behind", {kBpfFAfter, 0}, false},
      {"before the anchor", {kBpfFBefore | kBpfFId, a->id()}, true},
      {"after the anchor", {kBpfFAfter | kBpfFId, a->id()}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      auto link = TcxLink::attach(b->fd(), stage->ifindex, TcHook::egress, row.placement);
      ASSERT_TRUE(link.has_value()) << link.error().message();
      const auto order = query_tcx_programs(stage->ifindex, TcHook::egress);
      ASSERT_TRUE(order.has_value()) << order.error().message();
      const std::vector<std::uint32_t> expected =
          row.b_first ? std::vector{b->id(), a->id()} : std::vector{a->id(), b->id()};
      EXPECT_EQ(*order, expected);
      EXPECT_EQ(*query_tcx_programs(stage->ifindex, TcHook::ingress), std::vector<std::uint32_t>{});
    }
    // The link's end takes the program off the hook.
    EXPECT_EQ(*query_tcx_programs(stage->ifindex, TcHook::egress), std::vector{a->id()});
  }

  const auto missing =
      TcxLink::attach(b->fd(), stage->ifindex, TcHook::egress, {kBpfFBefore | kBpfFId, 999999});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(*query_tcx_programs(stage->ifindex, TcHook::egress), std::vector{a->id()});
}

TEST(NetlinkFilter, AttachesWithPrioritiesAndDetachesOnlyItsOwnFilter) {
  MP_SKIP_UNLESS_ROOT("needs root to attach programs");
  auto stage = make_stage();
  ASSERT_TRUE(stage);
  auto program = DummyProgram::load("mp_ours");
  auto stranger = DummyProgram::load("mp_stranger");
  ASSERT_TRUE(program && stranger);
  ASSERT_TRUE(add_clsact_qdisc(stage->ifindex).has_value());
  const auto again = add_clsact_qdisc(stage->ifindex);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "File exists (os error 17)");

  auto theirs = NetlinkFilter::attach(stranger->fd(), stage->ifindex, TcHook::ingress, 5);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
  {
    auto ours = NetlinkFilter::attach(program->fd(), stage->ifindex, TcHook::ingress, 1);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    auto filters = list_tc_filters(stage->ifindex, TcHook::ingress);
    ASSERT_TRUE(filters.has_value()) << filters.error().message();
    ASSERT_EQ(filters->size(), 2u);
    EXPECT_EQ((*filters)[0].priority, 1);
    EXPECT_EQ((*filters)[0].name, "mp_ours:[" + std::to_string(program->id()) + "]");
    EXPECT_EQ((*filters)[0].program_id, program->id());
    EXPECT_EQ((*filters)[1].priority, 5);
    EXPECT_TRUE(list_tc_filters(stage->ifindex, TcHook::egress)->empty());
  }
  auto filters = list_tc_filters(stage->ifindex, TcHook::ingress);
  ASSERT_EQ(filters->size(), 1u);
  EXPECT_EQ((*filters)[0].program_id, stranger->id());
}

TEST(NetlinkFilter, RemovesLeftoverFiltersOfNamedProgramsOnly) {
  MP_SKIP_UNLESS_ROOT("needs root to attach programs");
  auto stage = make_stage();
  ASSERT_TRUE(stage);
  auto ours = DummyProgram::load("wemb_ingress");
  auto stranger = DummyProgram::load("mp_stranger");
  ASSERT_TRUE(ours && stranger);
  ASSERT_TRUE(add_clsact_qdisc(stage->ifindex).has_value());
  {
    // Filters a killed daemon left behind: nobody owns them any more.
    auto left1 = NetlinkFilter::attach(ours->fd(), stage->ifindex, TcHook::ingress, 1);
    auto left2 = NetlinkFilter::attach(ours->fd(), stage->ifindex, TcHook::ingress, 0);
    ASSERT_TRUE(left1 && left2);
    auto theirs = NetlinkFilter::attach(stranger->fd(), stage->ifindex, TcHook::ingress, 3);
    ASSERT_TRUE(theirs.has_value());
    const auto removed = remove_filters_of_programs(stage->ifindex, TcHook::ingress,
                                                    {"wemb_ingress", "wemb_egress"});
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(*removed, 2u);
    const auto filters = list_tc_filters(stage->ifindex, TcHook::ingress);
    ASSERT_EQ(filters->size(), 1u);
    EXPECT_EQ((*filters)[0].program_id, stranger->id());
  }
  EXPECT_TRUE(list_tc_filters(stage->ifindex, TcHook::ingress)->empty());
}

// The qdisc in clsact's place decides whether netlink filters sit on their hooks: the legacy
// ingress qdisc holds the same handle and answers for both sides.
TEST(NetlinkFilter, ReadsTheKindOfTheQdiscAtTheClsactHandle) {
  MP_SKIP_UNLESS_ROOT("needs root to change qdiscs");
  struct Row {
    const char* name;
    std::vector<std::string> add;  // the tc words after "dev <iface>"
    std::optional<std::string> kind;
  };
  const Row rows[] = {
      {"no qdisc there", {}, std::nullopt},
      {"clsact", {"clsact"}, "clsact"},
      {"the legacy ingress qdisc", {"handle", "ffff:", "ingress"}, "ingress"},
      {"a root qdisc with that handle", {"root", "handle", "ffff:", "htb"}, "htb"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto stage = make_stage();
    ASSERT_TRUE(stage);
    if (!row.add.empty()) {
      std::vector<std::string> command = {"tc", "qdisc", "add", "dev", stage->net.host_if()};
      command.insert(command.end(), row.add.begin(), row.add.end());
      ASSERT_TRUE(test::run_checked(command));
    }
    const auto kind = qdisc_kind_at_clsact_handle(stage->ifindex);
    ASSERT_TRUE(kind.has_value()) << kind.error().message();
    EXPECT_EQ(*kind, row.kind);
  }
}

// The lookup the attach asks for each classifier by name, answered with the dummy programs.
ProgramLookup lookup_of(const DummyProgram& ingress, const DummyProgram& egress) {
  return [&ingress, &egress](std::string_view name) -> Result<ProgramInfo> {
    const int fd = name == kIngressProgram ? ingress.fd() : egress.fd();
    return ProgramInfo{std::string(name), fd, BPF_PROG_TYPE_SCHED_CLS};
  };
}

// A tool that swaps clsact for the legacy ingress qdisc after the attach has looked at the qdisc
// and before a filter is on puts that filter under the ingress qdisc, where it runs on ingress
// whichever side it was meant for, and where the run-time check finds both filters in place.
// The attach looks again once each filter is on: it fails, naming the qdisc, and leaves none
// of ours behind.
TEST(AttachPrograms, AQdiscSwappedInJustBeforeAFilterGoesOnFailsTheAttach) {
  MP_SKIP_UNLESS_ROOT("needs root to change qdiscs and attach programs");
  auto ingress = DummyProgram::load(std::string(kIngressProgram));
  auto egress = DummyProgram::load(std::string(kEgressProgram));
  ASSERT_TRUE(ingress && egress);
  struct Row {
    const char* name;
    std::string_view swapped_before;  // the program whose filter finds the ingress qdisc
  };
  const Row rows[] = {
      {"before the ingress filter", kIngressProgram},
      {"between the ingress and the egress filter", kEgressProgram},
  };
  auto stage = make_stage();
  ASSERT_TRUE(stage);
  const auto& iface = stage->net.host_if();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The program is looked up right before its filter is attached: the swap goes there.
    const ProgramLookup programs = [&](std::string_view name) -> Result<ProgramInfo> {
      if (name == row.swapped_before) {
        EXPECT_TRUE(test::run_checked({"tc", "qdisc", "del", "dev", iface, "clsact"}));
        EXPECT_TRUE(
            test::run_checked({"tc", "qdisc", "add", "dev", iface, "handle", "ffff:", "ingress"}));
      }
      const int fd = name == kIngressProgram ? ingress->fd() : egress->fd();
      return ProgramInfo{std::string(name), fd, BPF_PROG_TYPE_SCHED_CLS};
    };
    const auto hooks = attach_programs(programs, ResolvedBackend::netlink, TcSettings{}, iface,
                                       stage->ifindex, AttachOccasion::again);
    EXPECT_FALSE(hooks.has_value()) << "both filters attached under the ingress qdisc";
    if (!hooks) {
      EXPECT_NE(hooks.error().message().find(
                    fmt::format("the qdisc at ffff: of {} is ingress, not clsact", iface)),
                std::string::npos)
          << hooks.error().message();
    }
    for (const TcHook hook : {TcHook::ingress, TcHook::egress}) {
      const auto filters = list_tc_filters(stage->ifindex, hook);
      ASSERT_TRUE(filters.has_value()) << filters.error().message();
      EXPECT_TRUE(filters->empty())
          << filters->size() << " filter(s) left, the first " << filters->front().name;
    }
    // The next row starts with no qdisc there, like this one.
    EXPECT_TRUE(test::run_checked({"tc", "qdisc", "del", "dev", iface, "ingress"}));
  }
}

// A hook that cannot take its program again (another tool's filter of another kind holds our
// fixed priority on egress) does not take the other hook's program off, on the same interface or
// on a new one of the name; once that hook is free, it gets its program and the other keeps its
// filter. Each attach reports and logs the hooks it put a program on, and only those.
TEST(AttachPrograms, AgainPutsOnlyTheMissingProgramBackAndAFailureKeepsTheOther) {
  MP_SKIP_UNLESS_ROOT("needs root to attach programs");
  auto ingress = DummyProgram::load(std::string(kIngressProgram));
  auto egress = DummyProgram::load(std::string(kEgressProgram));
  ASSERT_TRUE(ingress && egress);
  const ProgramLookup programs = lookup_of(*ingress, *egress);
  TcSettings tc;
  tc.netlink_priority = 7;
  using Names = std::vector<std::string>;
  struct Row {
    const char* name;
    bool new_interface;  // the watch found another index under the name
    Names attached_while_refused;
  };
  const Row rows[] = {
      {"the same interface, its egress filter deleted", false, {}},
      {"a new interface of the name", true, {"ingress"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto first = make_stage();
    ASSERT_TRUE(first);
    auto attached = attach_programs(programs, ResolvedBackend::netlink, tc, first->net.host_if(),
                                    first->ifindex, AttachOccasion::start);
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    std::optional<DataPlaneHooks> hooks(std::move(*attached));
    auto second = row.new_interface ? make_stage() : std::nullopt;
    if (row.new_interface) {
      ASSERT_TRUE(second);
      ASSERT_TRUE(add_clsact_qdisc(second->ifindex).has_value());
    } else {
      ASSERT_TRUE(test::run_checked(
          {"tc", "filter", "del", "dev", first->net.host_if(), "egress", "pref", "7"}));
    }
    const Stage& target = row.new_interface ? *second : *first;
    const auto& iface = target.net.host_if();
    ASSERT_TRUE(
        test::run_checked({"tc", "filter", "add", "dev", iface, "egress", "protocol", "ip", "pref",
                           "7", "u32", "match", "u32", "0", "0", "classid", "1:1"}));

    std::optional<test::LogCapture> log(std::in_place);
    const auto refused =
        attach_programs_again(programs, ResolvedBackend::netlink, tc, *hooks, target.ifindex, {});
    ASSERT_FALSE(refused.has_value()) << "our egress filter beside the stranger's";
    EXPECT_NE(refused.error().message().find("Failed to attach shared egress program to "),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(sides_logged_attached(log->lines(), hooks->iface()), row.attached_while_refused);
    EXPECT_EQ(test::tc_filter_programs(iface, TcHook::ingress), Names{"wemb_ingress"});
    const auto kept = list_tc_filters(target.ifindex, TcHook::ingress);
    ASSERT_TRUE(kept.has_value() && kept->size() == 1u);
    if (row.new_interface) {
      // The old interface keeps nothing of ours (there it went with the interface).
      EXPECT_TRUE(test::tc_filter_programs(first->net.host_if(), TcHook::ingress).empty());
      EXPECT_TRUE(test::tc_filter_programs(first->net.host_if(), TcHook::egress).empty());
    }

    ASSERT_TRUE(test::run_checked({"tc", "filter", "del", "dev", iface, "egress", "pref", "7"}));
    log.emplace();
    const auto again =
        attach_programs_again(programs, ResolvedBackend::netlink, tc, *hooks, target.ifindex, {});
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, std::vector<TcHook>{TcHook::egress});
    EXPECT_EQ(sides_logged_attached(log->lines(), hooks->iface()), Names{"egress"});
    log.reset();
    EXPECT_EQ(test::tc_filter_programs(iface, TcHook::egress), Names{"wemb_egress"});
    const auto now = list_tc_filters(target.ifindex, TcHook::ingress);
    ASSERT_TRUE(now.has_value() && now->size() == 1u);
    EXPECT_EQ((*now)[0].handle, (*kept)[0].handle);
    EXPECT_EQ((*now)[0].program_id, ingress->id());
    const auto missing = hooks->missing();
    ASSERT_TRUE(missing.has_value()) << missing.error().message();
    EXPECT_TRUE(missing->empty());
    hooks.reset();
    EXPECT_TRUE(test::tc_filter_programs(iface, TcHook::ingress).empty());
    EXPECT_TRUE(test::tc_filter_programs(iface, TcHook::egress).empty());
  }
}

// Both programs are off their hooks (a tool recreated the clsact qdisc; the interface was
// recreated) and the ingress hook cannot take ours again (another tool's filter holds our fixed
// priority there): the egress program goes back on all the same, and stays on, the same filter,
// once the ingress one can follow. Each attach logs the hook it put a program on as it goes on.
TEST(AttachPrograms, AgainPutsEachMissingProgramBackPastOneThatCannotGoOn) {
  MP_SKIP_UNLESS_ROOT("needs root to attach programs");
  auto ingress = DummyProgram::load(std::string(kIngressProgram));
  auto egress = DummyProgram::load(std::string(kEgressProgram));
  ASSERT_TRUE(ingress && egress);
  const ProgramLookup programs = lookup_of(*ingress, *egress);
  TcSettings tc;
  tc.netlink_priority = 7;
  using Names = std::vector<std::string>;
  struct Row {
    const char* name;
    bool new_interface;
  };
  const Row rows[] = {
      {"the same interface, its clsact qdisc recreated", false},
      {"a new interface of the name", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto first = make_stage();
    ASSERT_TRUE(first);
    auto attached = attach_programs(programs, ResolvedBackend::netlink, tc, first->net.host_if(),
                                    first->ifindex, AttachOccasion::start);
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    DataPlaneHooks hooks(std::move(*attached));
    auto second = row.new_interface ? make_stage() : std::nullopt;
    const Stage& target = row.new_interface ? *second : *first;
    const auto& iface = target.net.host_if();
    if (!row.new_interface) {
      ASSERT_TRUE(test::run_checked({"tc", "qdisc", "del", "dev", iface, "clsact"}));
    }
    ASSERT_TRUE(add_clsact_qdisc(target.ifindex).has_value());
    ASSERT_TRUE(
        test::run_checked({"tc", "filter", "add", "dev", iface, "ingress", "protocol", "ip", "pref",
                           "7", "u32", "match", "u32", "0", "0", "classid", "1:1"}));

    std::optional<test::LogCapture> log(std::in_place);
    const auto refused =
        attach_programs_again(programs, ResolvedBackend::netlink, tc, hooks, target.ifindex, {});
    ASSERT_FALSE(refused.has_value()) << "our ingress filter beside the stranger's";
    EXPECT_EQ(sides_logged_attached(log->lines(), hooks.iface()), Names{"egress"});
    EXPECT_NE(refused.error().message().find("Failed to attach shared ingress program to "),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(test::tc_filter_programs(iface, TcHook::egress), Names{"wemb_egress"})
        << "the egress hook could take its program";
    const auto kept = list_tc_filters(target.ifindex, TcHook::egress);
    ASSERT_TRUE(kept.has_value() && kept->size() == 1u);

    ASSERT_TRUE(test::run_checked({"tc", "filter", "del", "dev", iface, "ingress", "pref", "7"}));
    log.emplace();
    const auto again =
        attach_programs_again(programs, ResolvedBackend::netlink, tc, hooks, target.ifindex, {});
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, std::vector<TcHook>{TcHook::ingress});
    EXPECT_EQ(sides_logged_attached(log->lines(), hooks.iface()), Names{"ingress"});
    log.reset();
    EXPECT_EQ(test::tc_filter_programs(iface, TcHook::ingress), Names{"wemb_ingress"});
    const auto now = list_tc_filters(target.ifindex, TcHook::egress);
    ASSERT_TRUE(now.has_value() && now->size() == 1u);
    EXPECT_EQ((*now)[0].handle, (*kept)[0].handle);
    EXPECT_EQ((*now)[0].program_id, egress->id());
  }
}

// A filter released while it cannot even look at its hook (the look fails, which is not the
// same as finding the filter gone) is deleted all the same: left on an interface that is still
// there, it would run on with maps nobody updates.
TEST(TcAttachment, AFilterThatCannotLookAtItsHookIsStillDeletedAtRelease) {
  MP_SKIP_UNLESS_ROOT("needs root to attach programs");
  auto stage = make_stage();
  ASSERT_TRUE(stage);
  auto program = DummyProgram::load("mp_ours");
  ASSERT_TRUE(program.has_value());
  ASSERT_TRUE(add_clsact_qdisc(stage->ifindex).has_value());
  auto attached = NetlinkFilter::attach(program->fd(), stage->ifindex, TcHook::ingress, 7);
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  std::optional<NetlinkFilter> filter(std::move(*attached));

  // The release happens in a child whose look fails; the parent's copy then finds nothing.
  enum ChildExit { kReleased = 0, kNoFault = 2, kLookWorked = 3 };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!fail_every_recvfrom()) ::_exit(kNoFault);
    if (filter->on_hook().has_value()) ::_exit(kLookWorked);
    filter.reset();
    ::_exit(kReleased);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kReleased);
  const auto filters = list_tc_filters(stage->ifindex, TcHook::ingress);
  ASSERT_TRUE(filters.has_value()) << filters.error().message();
  EXPECT_TRUE(filters->empty()) << "the filter was left on its hook";
  const auto mine = filter->on_hook();
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_FALSE(*mine);
}

// What another tool does to our attachments while the interface stays, and whether each one
// still sees itself on its hook afterwards: a rename keeps it there, deleting a filter or the
// qdisc under it, or detaching a tcx link, takes it off.
TEST(TcAttachment, KnowsWhetherItIsStillOnItsHook) {
  MP_SKIP_UNLESS_ROOT("needs root to attach programs");
  auto stage = make_stage();
  ASSERT_TRUE(stage);
  auto program = DummyProgram::load("mp_ours");
  ASSERT_TRUE(program.has_value());
  const auto& iface = stage->net.host_if();
  ASSERT_TRUE(add_clsact_qdisc(stage->ifindex).has_value());
  auto ingress = NetlinkFilter::attach(program->fd(), stage->ifindex, TcHook::ingress, 7);
  auto egress = NetlinkFilter::attach(program->fd(), stage->ifindex, TcHook::egress, 7);
  auto link = TcxLink::attach(program->fd(), stage->ifindex, TcHook::ingress, {});
  ASSERT_TRUE(ingress && egress && link);
  const auto on_hook = [](const auto& attachment) {
    const auto on = attachment.on_hook();
    EXPECT_TRUE(on.has_value()) << on.error().message();
    return on.value_or(false);
  };
  EXPECT_TRUE(on_hook(*ingress));
  EXPECT_TRUE(on_hook(*egress));
  EXPECT_TRUE(on_hook(*link));

  const auto renamed = "mpr" + iface.substr(3);
  for (const auto& step :
       std::vector<std::vector<std::string>>{{"ip", "link", "set", iface, "down"},
                                             {"ip", "link", "set", iface, "name", renamed},
                                             {"ip", "link", "set", renamed, "up"}}) {
    ASSERT_TRUE(test::run_checked(step));
  }
  EXPECT_TRUE(on_hook(*ingress)) << "a renamed interface keeps its filters";
  EXPECT_TRUE(on_hook(*link));

  ASSERT_TRUE(test::run_checked({"tc", "filter", "del", "dev", renamed, "ingress", "pref", "7"}));
  EXPECT_FALSE(on_hook(*ingress));
  EXPECT_TRUE(on_hook(*egress));
  EXPECT_TRUE(on_hook(*link)) << "a tcx link does not hang on the clsact qdisc";
  ASSERT_TRUE(test::run_checked({"tc", "qdisc", "del", "dev", renamed, "clsact"}));
  EXPECT_FALSE(on_hook(*egress));
  EXPECT_TRUE(on_hook(*link));
  ASSERT_EQ(bpf_link_detach(link->fd()), 0);
  EXPECT_FALSE(on_hook(*link));
  // Back under the old name, so the network's cleanup finds it.
  ASSERT_TRUE(test::run_checked({"ip", "link", "set", renamed, "name", iface}));
}

// The daemon's stop overtakes a re-attach (a tool took both classifiers off), through the stop's
// own latch. The stop waits for the step under way (the qdisc, or one hook's attach with its
// line), which then comes before it, and no later step begins, though the attach asks for the
// next at once: after it no program goes on and none is logged, and the stop takes off what went
// on before.
TEST(AttachPrograms, AgainAttachesAndLogsNothingOnceTheStopCame) {
  MP_SKIP_UNLESS_ROOT("needs root to attach programs");
  auto ingress = DummyProgram::load(std::string(kIngressProgram));
  auto egress = DummyProgram::load(std::string(kEgressProgram));
  ASSERT_TRUE(ingress && egress);
  using Names = std::vector<std::string>;
  struct Row {
    const char* name;
    int stop_in_step;  // the step (1: the qdisc, 2: the ingress hook) the stop is asked during
    Names logged;
    Names ingress_after;
  };
  const Row rows[] = {
      {"the stop before the attach", 0, {}, {}},
      {"the stop during the qdisc's step", 1, {}, {}},
      {"the stop as the ingress program goes on", 2, {"ingress"}, {"wemb_ingress"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto stage = make_stage();
    ASSERT_TRUE(stage);
    const auto& iface = stage->net.host_if();
    auto attached = attach_programs(lookup_of(*ingress, *egress), ResolvedBackend::netlink,
                                    TcSettings{}, iface, stage->ifindex, AttachOccasion::start);
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    std::optional<DataPlaneHooks> hooks(std::move(*attached));
    ASSERT_TRUE(test::run_checked({"tc", "qdisc", "del", "dev", iface, "clsact"}));

    Latch stop;
    if (row.stop_in_step == 0) stop.set();
    std::optional<test::CallThread> stopping;
    int steps = 0;
    const UnlessStopping unless_stopping = [&](const std::function<void()>& step) {
      return stop.run_unless_set([&] {
        step();
        if (++steps != row.stop_in_step) return;
        // The stop is asked for from another thread, as a signal's is, and waits for this step.
        stopping.emplace([&] { stop.set(); });
        EXPECT_TRUE(stopping->comes_to_wait()) << "the stop did not wait for the step under way";
      });
    };
    std::optional<test::LogCapture> log(std::in_place);
    const auto again = attach_programs_again(lookup_of(*ingress, *egress), ResolvedBackend::netlink,
                                             TcSettings{}, *hooks, stage->ifindex, unless_stopping);
    stopping.reset();
    EXPECT_TRUE(stop.is_set());
    EXPECT_EQ(steps, row.stop_in_step) << "a step began after the stop had been asked for";
    EXPECT_FALSE(again.has_value()) << "an attach the stop overtook reported success";
    EXPECT_EQ(sides_logged_attached(log->lines(), iface), row.logged);
    log.reset();
    EXPECT_EQ(test::tc_filter_programs(iface, TcHook::ingress), row.ingress_after);
    EXPECT_EQ(test::tc_filter_programs(iface, TcHook::egress), Names{});
    hooks.reset();
    EXPECT_TRUE(test::tc_filter_programs(iface, TcHook::ingress).empty());
  }
}

}  // namespace
}  // namespace mp
