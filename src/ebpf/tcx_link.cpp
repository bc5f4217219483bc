/*
 * Attaches programs to tcx hooks with raw bpf syscalls, using hand-laid attribute blocks. attach
 * reads the program's kernel id first, so that on_hook can later look for it in the list that
 * query_tcx_programs returns. Each TcxLink owns one link fd; moves hand the fd over and leave -1
 * behind, so exactly one object closes it.
 */
#include "ebpf/tcx_link.hpp"

#include <bpf/bpf.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mp {
namespace {

// Attach types and command layouts of tcx, which Debian 12's kernel headers predate. The
// kernel accepts a longer attribute block as long as the bytes it does not know are zero.
constexpr std::uint32_t kTcxIngress = 46;
constexpr std::uint32_t kTcxEgress = 47;

// Mirrors the link_create part of the bpf attribute union; rest stays zeroed to pad the block out.
struct LinkCreateAttr {
  std::uint32_t prog_fd;
  std::uint32_t target_ifindex;
  std::uint32_t attach_type;
  std::uint32_t flags;
  std::uint32_t relative_id;  // tcx.relative_fd / tcx.relative_id, offset 16
  std::uint32_t pad;
  std::uint64_t expected_revision;
  std::uint8_t rest[32];
};
static_assert(offsetof(LinkCreateAttr, relative_id) == 16);

struct ProgQueryAttr {
  std::uint32_t target_ifindex;
  std::uint32_t attach_type;
  std::uint32_t query_flags;
  std::uint32_t attach_flags;
  std::uint64_t prog_ids;
  std::uint32_t count;
  std::uint32_t pad;
  std::uint64_t prog_attach_flags;
  std::uint64_t link_ids;
  std::uint64_t link_attach_flags;
  std::uint64_t revision;
};
static_assert(offsetof(ProgQueryAttr, count) == 24 && offsetof(ProgQueryAttr, revision) == 56);

std::uint32_t attach_type(TcHook hook) {
  return hook == TcHook::ingress ? kTcxIngress : kTcxEgress;
}

// The size goes to the kernel as the syscall's unsigned size argument, and it must cover the block
// passed in.
long bpf_call(int command, void* attr, std::size_t size) {
  return ::syscall(__NR_bpf, command, attr, static_cast<unsigned>(size));
}

}  // namespace

Result<TcxLink> TcxLink::attach(int program_fd, int ifindex, TcHook hook, TcxPlacement placement) {
  // Fails before anything is attached when the fd is not a loaded program.
  auto id = program_id(program_fd);
  if (!id) return std::unexpected(id.error());
  LinkCreateAttr attr{};
  attr.prog_fd = static_cast<std::uint32_t>(program_fd);
  attr.target_ifindex = static_cast<std::uint32_t>(ifindex);
  attr.attach_type = attach_type(hook);
  attr.flags = placement.flags;
  attr.relative_id = placement.relative_id;
  const long fd = bpf_call(BPF_LINK_CREATE, &attr, sizeof attr);
  if (fd < 0) return fail(os_error_text(errno));
  return TcxLink(static_cast<int>(fd), ifindex, hook, *id);
}

TcxLink::TcxLink(TcxLink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ifindex_(std::exchange(other.ifindex_, 0)),
      hook_(other.hook_),
      program_id_(std::exchange(other.program_id_, 0)) {}

TcxLink& TcxLink::operator=(TcxLink&& other) noexcept {
  if (this != &other) {
    // Closing the current fd first takes that program off its hook before this object takes over
    // the other link.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    ifindex_ = std::exchange(other.ifindex_, 0);
    hook_ = other.hook_;
    program_id_ = std::exchange(other.program_id_, 0);
  }
  return *this;
}

Result<bool> TcxLink::on_hook() const {
  // A moved-from link has fd -1 and counts as off without a query.
  if (fd_ < 0) return false;
  auto ids = query_tcx_programs(ifindex_, hook_);
  if (!ids) return std::unexpected(ids.error());
  return std::find(ids->begin(), ids->end(), program_id_) != ids->end();
}

TcxLink::~TcxLink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::uint32_t>> query_tcx_programs(int ifindex, TcHook hook) {
  // Ask with room for 64 programs; a busier hook reports ENOSPC and its real count.
  std::vector<std::uint32_t> ids(64);
  for (;;) {
    ProgQueryAttr attr{};
    attr.target_ifindex = static_cast<std::uint32_t>(ifindex);
    attr.attach_type = attach_type(hook);
    attr.prog_ids = reinterpret_cast<std::uintptr_t>(ids.data());
    attr.count = static_cast<std::uint32_t>(ids.size());
    // On success, count holds the number of ids the kernel filled in, and the resize trims the
    // rest.
    if (bpf_call(BPF_PROG_QUERY, &attr, sizeof attr) == 0) {
      ids.resize(attr.count);
      return ids;
    }
    // On ENOSPC the kernel reports the count it needs; the query is retried only if that is
    // larger. With 70 programs, the first call fails and the second asks with room for 70.
    if (errno != ENOSPC || attr.count <= ids.size()) return fail(os_error_text(errno));
    ids.resize(attr.count);
  }
}

Result<std::uint32_t> program_id(int program_fd) {
  bpf_prog_info info{};
  std::uint32_t length = sizeof info;
  // length tells the kernel how much of info it may fill.
  if (bpf_obj_get_info_by_fd(program_fd, &info, &length) != 0) return fail(os_error_text(errno));
  return info.id;
}

}  // namespace mp
