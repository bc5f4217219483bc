/*
 * Loads a two-instruction tc classifier into the kernel and keeps its descriptor and program id;
 * the descriptor is closed on destruction, and a move leaves the source at -1 so it closes
 * nothing.
 */
#include "support/dummy_program.hpp"

#include <bpf/bpf.h>
#include <linux/bpf.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ebpf/tcx_link.hpp"

namespace mp::test {

Result<DummyProgram> DummyProgram::load(const std::string& name) {
  // r0 = -1 (no verdict); exit
  const bpf_insn instructions[] = {
      {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -1},
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  const int fd = bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, name.c_str(), "GPL", instructions,
                               std::size(instructions), nullptr);
  if (fd < 0) return fail("load dummy program: " + os_error_text(errno));
  auto id = program_id(fd);
  if (!id) {
    ::close(fd);
    return std::unexpected(id.error());
  }
  return DummyProgram(fd, *id);
}

DummyProgram::DummyProgram(DummyProgram&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), id_(other.id_) {}

DummyProgram::~DummyProgram() {
  if (fd_ >= 0) ::close(fd_);
}

int interface_index(const std::string& name) {
  // if_nametoindex returns 0 for an unknown name.
  return static_cast<int>(::if_nametoindex(name.c_str()));
}

}  // namespace mp::test
