#pragma once

#include <cstdint>
#include <string>

#include "utils/error.hpp"

namespace mp::test {

// A tiny tc classifier loaded straight into the kernel ("return no verdict"): a stranger's
// program that tests place on a hook beside the daemon's. Closed on destruction.
class DummyProgram {
 public:
  static Result<DummyProgram> load(const std::string& name = "mp_dummy");

  DummyProgram(DummyProgram&& other) noexcept;
  DummyProgram& operator=(DummyProgram&&) = delete;
  DummyProgram(const DummyProgram&) = delete;
  ~DummyProgram();

  int fd() const { return fd_; }
  std::uint32_t id() const { return id_; }

 private:
  DummyProgram(int fd, std::uint32_t id) : fd_(fd), id_(id) {}
  int fd_ = -1;
  std::uint32_t id_ = 0;
};

// The interface index of a network device, 0 when there is none.
int interface_index(const std::string& name);

}  // namespace mp::test
