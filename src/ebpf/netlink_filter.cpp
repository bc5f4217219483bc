#include "ebpf/netlink_filter.hpp"

#include <bpf/libbpf.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#include "ebpf/tcx_link.hpp"

namespace mp {
namespace {

bpf_tc_attach_point attach_point(TcHook hook) {
  return hook == TcHook::ingress ? BPF_TC_INGRESS : BPF_TC_EGRESS;
}

std::uint32_t clsact_parent(TcHook hook) {
  return TC_H_MAKE(TC_H_CLSACT, hook == TcHook::ingress ? TC_H_MIN_INGRESS : TC_H_MIN_EGRESS);
}

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string attribute_text(const rtattr* attribute) {
  const auto* data = static_cast<const char*>(RTA_DATA(attribute));
  const auto length = static_cast<std::size_t>(RTA_PAYLOAD(attribute));
  return std::string(data, ::strnlen(data, length));
}

void read_bpf_options(const rtattr* options, TcFilterInfo& filter) {
  int remaining = static_cast<int>(RTA_PAYLOAD(options));
  for (auto* a = static_cast<const rtattr*>(RTA_DATA(options)); RTA_OK(a, remaining);
       a = RTA_NEXT(a, remaining)) {
    if (a->rta_type == TCA_BPF_NAME) filter.name = attribute_text(a);
    if (a->rta_type == TCA_BPF_ID && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
      std::memcpy(&filter.program_id, RTA_DATA(a), sizeof(std::uint32_t));
    }
  }
}

// One datagram of the kernel's reply into `buffer`, retried when a signal interrupts the wait.
Result<int> receive_reply(int fd, std::span<char> buffer) {
  for (;;) {
    const auto received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received >= 0) return static_cast<int>(received);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

// Sends a dump request and hands every message of the reply to `each`, up to the end of the
// dump. The result is 0, or the errno of the kernel's refusal of the request (for the caller to
// judge); a failure of the socket itself is an error.
Result<int> netlink_dump(const void* request, std::size_t length,
                         const std::function<void(const nlmsghdr&)>& each) {
  NetlinkSocket socket;
  if (socket.fd() < 0) return fail(os_error_text(errno));
  if (::send(socket.fd(), request, length, 0) < 0) return fail(os_error_text(errno));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto received = receive_reply(socket.fd(), buffer);
    if (!received) return std::unexpected(received.error());
    int remaining = *received;
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type == NLMSG_DONE) return 0;
      if (message->nlmsg_type == NLMSG_ERROR) {
        return -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
      }
      each(*message);
    }
  }
}

// The attributes after a tc message's header.
void for_each_tc_attribute(const nlmsghdr& message,
                           const std::function<void(const rtattr*)>& each) {
  int length = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(sizeof(tcmsg)));
  for (auto* a = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(&message)) +
                                                 NLMSG_ALIGN(sizeof(tcmsg)));
       RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    each(a);
  }
}

// The part of a filter's name before ":[<id>]".
std::string_view program_of(std::string_view name) {
  return name.substr(0, name.find(":["));
}

struct TcDumpRequest {
  nlmsghdr header;
  tcmsg tc;
};

// A dump request of `type` (filters or qdiscs) about the interface `ifindex`.
TcDumpRequest tc_dump_request(std::uint16_t type, int ifindex) {
  TcDumpRequest request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(tcmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.tc.tcm_family = AF_UNSPEC;
  request.tc.tcm_ifindex = ifindex;
  return request;
}

}  // namespace

Result<NetlinkFilter> NetlinkFilter::attach(int program_fd, int ifindex, TcHook hook,
                                            std::uint16_t priority) {
  bpf_tc_hook tc_hook{};
  tc_hook.sz = sizeof tc_hook;
  tc_hook.ifindex = ifindex;
  tc_hook.attach_point = attach_point(hook);
  bpf_tc_opts opts{};
  opts.sz = sizeof opts;
  opts.prog_fd = program_fd;
  opts.priority = priority;
  auto id = program_id(program_fd);
  if (!id) return std::unexpected(id.error());
  if (const int err = bpf_tc_attach(&tc_hook, &opts); err != 0) return fail(os_error_text(-err));
  return NetlinkFilter(ifindex, hook, opts.handle, static_cast<std::uint16_t>(opts.priority), *id);
}

NetlinkFilter::NetlinkFilter(NetlinkFilter&& other) noexcept
    : ifindex_(std::exchange(other.ifindex_, 0)),
      hook_(other.hook_),
      handle_(std::exchange(other.handle_, 0)),
      priority_(std::exchange(other.priority_, 0)),
      program_id_(std::exchange(other.program_id_, 0)) {}

NetlinkFilter& NetlinkFilter::operator=(NetlinkFilter&& other) noexcept {
  if (this != &other) {
    detach();
    ifindex_ = std::exchange(other.ifindex_, 0);
    hook_ = other.hook_;
    handle_ = std::exchange(other.handle_, 0);
    priority_ = std::exchange(other.priority_, 0);
    program_id_ = std::exchange(other.program_id_, 0);
  }
  return *this;
}

NetlinkFilter::~NetlinkFilter() {
  detach();
}

Result<bool> NetlinkFilter::on_hook() const {
  if (ifindex_ == 0) return false;
  auto filters = list_tc_filters(ifindex_, hook_);
  if (!filters) return std::unexpected(filters.error());
  return std::any_of(filters->begin(), filters->end(), [this](const TcFilterInfo& filter) {
    return filter.kind == "bpf" && filter.handle == handle_ && filter.priority == priority_ &&
           filter.program_id == program_id_;
  });
}

// Judged by the index, not the name: a renamed interface still carries the filter, and a new
// interface of the old name carries none of ours. A filter found gone (with its interface, or
// by another tool) costs no request the kernel would refuse with an error of the loader's, and
// a reused index never loses a stranger's. When the look itself fails the delete is sent all
// the same: our filter left on an interface that is still there would run on with maps nobody
// updates any more.
void NetlinkFilter::detach() noexcept {
  if (ifindex_ == 0) return;
  if (const auto present = on_hook(); present && !*present) {
    ifindex_ = 0;
    return;
  }
  bpf_tc_hook tc_hook{};
  tc_hook.sz = sizeof tc_hook;
  tc_hook.ifindex = std::exchange(ifindex_, 0);
  tc_hook.attach_point = attach_point(hook_);
  bpf_tc_opts opts{};
  opts.sz = sizeof opts;
  opts.handle = handle_;
  opts.priority = priority_;
  bpf_tc_detach(&tc_hook, &opts);
}

// Our own request rather than the loader's hook creation: the loader logs the kernel's refusal
// of an existing qdisc ("Exclusivity flag on, cannot modify") as a warning of its own, an error
// line at every restart for what is the usual case. The request is the same: create only.
Result<void> add_clsact_qdisc(int ifindex) {
  NetlinkSocket socket;
  if (socket.fd() < 0) return fail(os_error_text(errno));
  static constexpr char kKind[] = "clsact";
  struct {
    nlmsghdr header;
    tcmsg tc;
    rtattr kind;
    std::array<char, RTA_ALIGN(sizeof kKind)> kind_text;
  } request{};
  static_assert(offsetof(decltype(request), kind) == NLMSG_LENGTH(sizeof(tcmsg)));
  static_assert(offsetof(decltype(request), kind_text) ==
                offsetof(decltype(request), kind) + RTA_LENGTH(0));
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_NEWQDISC;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  request.header.nlmsg_seq = 1;
  request.tc.tcm_family = AF_UNSPEC;
  request.tc.tcm_ifindex = ifindex;
  request.tc.tcm_handle = TC_H_MAKE(TC_H_CLSACT, 0);
  request.tc.tcm_parent = TC_H_CLSACT;
  request.kind.rta_type = TCA_KIND;
  request.kind.rta_len = RTA_LENGTH(sizeof kKind);
  std::memcpy(request.kind_text.data(), kKind, sizeof kKind);
  if (::send(socket.fd(), &request, sizeof request, 0) < 0) return fail(os_error_text(errno));

  std::array<char, 4096> buffer;
  for (;;) {
    auto received = receive_reply(socket.fd(), buffer);
    if (!received) return std::unexpected(received.error());
    int remaining = *received;
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_type != NLMSG_ERROR) continue;
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      if (error->error != 0) return fail(os_error_text(-error->error));
      return {};
    }
  }
}

Result<std::vector<TcFilterInfo>> list_tc_filters(int ifindex, TcHook hook) {
  auto request = tc_dump_request(RTM_GETTFILTER, ifindex);
  request.tc.tcm_parent = clsact_parent(hook);

  std::vector<TcFilterInfo> filters;
  const auto refused =
      netlink_dump(&request, request.header.nlmsg_len, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWTFILTER) return;
        const auto* tc = static_cast<const tcmsg*>(NLMSG_DATA(&message));
        // Entries with handle 0 stand for a priority's chain head, not a filter.
        if (tc->tcm_handle == 0) return;
        TcFilterInfo filter;
        filter.handle = tc->tcm_handle;
        filter.priority = static_cast<std::uint16_t>(TC_H_MAJ(tc->tcm_info) >> 16);
        for_each_tc_attribute(message, [&](const rtattr* a) {
          if (a->rta_type == TCA_KIND) filter.kind = attribute_text(a);
          if (a->rta_type == TCA_OPTIONS) read_bpf_options(a, filter);
        });
        filters.push_back(std::move(filter));
      });
  if (!refused) return std::unexpected(refused.error());
  // A device without a clsact qdisc simply has no filters there.
  if (*refused == EINVAL || *refused == ENOENT) return filters;
  if (*refused != 0) return fail(os_error_text(*refused));
  return filters;
}

Result<std::optional<std::string>> qdisc_kind_at_clsact_handle(int ifindex) {
  const auto request = tc_dump_request(RTM_GETQDISC, ifindex);

  // The dump lists the qdiscs of every interface (older kernels ignore the index asked for).
  std::optional<std::string> kind;
  const auto refused =
      netlink_dump(&request, request.header.nlmsg_len, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWQDISC) return;
        const auto* tc = static_cast<const tcmsg*>(NLMSG_DATA(&message));
        if (tc->tcm_ifindex != ifindex || tc->tcm_handle != TC_H_MAKE(TC_H_CLSACT, 0)) return;
        for_each_tc_attribute(message, [&](const rtattr* a) {
          if (a->rta_type == TCA_KIND) kind = attribute_text(a);
        });
      });
  if (!refused) return std::unexpected(refused.error());
  if (*refused != 0) return fail(os_error_text(*refused));
  return kind;
}

Result<std::size_t> remove_filters_of_programs(int ifindex, TcHook hook,
                                               const std::vector<std::string_view>& programs) {
  auto filters = list_tc_filters(ifindex, hook);
  if (!filters) return std::unexpected(filters.error());
  std::size_t removed = 0;
  for (const auto& filter : *filters) {
    if (filter.kind != "bpf") continue;
    bool ours = false;
    for (auto program : programs) ours = ours || program_of(filter.name) == program;
    if (!ours) continue;
    bpf_tc_hook tc_hook{};
    tc_hook.sz = sizeof tc_hook;
    tc_hook.ifindex = ifindex;
    tc_hook.attach_point = attach_point(hook);
    bpf_tc_opts opts{};
    opts.sz = sizeof opts;
    opts.handle = filter.handle;
    opts.priority = filter.priority;
    if (const int err = bpf_tc_detach(&tc_hook, &opts); err != 0) {
      return fail(os_error_text(-err));
    }
    ++removed;
  }
  return removed;
}

}  // namespace mp
