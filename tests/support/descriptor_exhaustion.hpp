#pragma once

#include <sys/resource.h>

#include <vector>

namespace mp::test {

// Holds every free descriptor of this process (under a lowered soft limit) until released,
// then gives them back and restores the limit, also when a test fails halfway: every open of
// the meantime fails with "Too many open files".
class DescriptorExhaustion {
 public:
  DescriptorExhaustion();
  ~DescriptorExhaustion() { release(); }
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  bool exhausted() const { return limited_ && !held_.empty(); }
  // Frees one descriptor for the caller's next open.
  void spare_one();
  void release();

 private:
  rlimit saved_{};
  bool limited_ = false;
  std::vector<int> held_;
};

}  // namespace mp::test
