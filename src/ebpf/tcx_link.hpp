#pragma once

#include <cstdint>
#include <vector>

#include "ebpf/tc_hook.hpp"
#include "utils/error.hpp"

namespace mp {

// The kernel's multi-program ordering flags for tcx (newer than the system headers).
inline constexpr std::uint32_t kBpfFBefore = 8;
inline constexpr std::uint32_t kBpfFAfter = 16;
inline constexpr std::uint32_t kBpfFId = 32;

// Where a tcx link goes on its hook: the flags above and, with kBpfFId, the program id that
// the placement is relative to (0 otherwise).
struct TcxPlacement {
  std::uint32_t flags = kBpfFAfter;
  std::uint32_t relative_id = 0;
};

// A program attached to an interface hook through a tcx BPF link. The link lives exactly as
// long as its descriptor: the destructor closes it, which takes the program off the hook.
class TcxLink {
 public:
  static Result<TcxLink> attach(int program_fd, int ifindex, TcHook hook, TcxPlacement placement);

  TcxLink(TcxLink&& other) noexcept;
  TcxLink& operator=(TcxLink&& other) noexcept;
  TcxLink(const TcxLink&) = delete;
  TcxLink& operator=(const TcxLink&) = delete;
  ~TcxLink();

  int fd() const { return fd_; }

  // Whether the program is still on its hook: another tool may detach the link (`bpftool link
  // detach`), which takes the program off while this descriptor stays open.
  Result<bool> on_hook() const;

 private:
  TcxLink(int fd, int ifindex, TcHook hook, std::uint32_t program_id)
      : fd_(fd), ifindex_(ifindex), hook_(hook), program_id_(program_id) {}
  int fd_ = -1;
  int ifindex_ = 0;
  TcHook hook_ = TcHook::ingress;
  std::uint32_t program_id_ = 0;
};

// The ids of the programs on an interface's tcx hook, in the order the kernel runs them.
Result<std::vector<std::uint32_t>> query_tcx_programs(int ifindex, TcHook hook);

// The kernel id of a loaded program.
Result<std::uint32_t> program_id(int program_fd);

}  // namespace mp
