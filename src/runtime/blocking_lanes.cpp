#include "runtime/blocking_lanes.hpp"

namespace mp {

BlockingLanes::BlockingLanes(std::size_t general_threads)
    : commands_(std::make_shared<RunningCommands>()), general_(general_threads, commands_) {}

BlockingPool& BlockingLanes::serial(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = serial_.find(name);
  if (it == serial_.end()) {
    it = serial_.emplace(std::string(name), std::make_unique<BlockingPool>(1, commands_)).first;
  }
  return *it->second;
}

void BlockingLanes::drain() {
  // Before any lane is joined: a lane joined first would wait out the commands of the others.
  commands_->stop_all();
  general_.drain();
  std::lock_guard lock(mutex_);
  for (auto& [name, lane] : serial_) lane->drain();
}

std::shared_ptr<BlockingPool> general_lane(const std::shared_ptr<BlockingLanes>& lanes) {
  return std::shared_ptr<BlockingPool>(lanes, &lanes->general());
}

}  // namespace mp
