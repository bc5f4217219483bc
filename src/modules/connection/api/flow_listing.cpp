#include "modules/connection/api/flow_listing.hpp"

#include <exception>
#include <utility>

namespace mp {
namespace {

std::function<Result<std::string>()> listing_or_error(std::function<Result<std::string>()> list) {
  return [list = std::move(list)]() -> Result<std::string> {
    try {
      return list();
    } catch (const std::exception& failure) {
      return fail(failure.what());
    }
  };
}

}  // namespace

SharedFlowListing::SharedFlowListing(std::shared_ptr<BlockingPool> lane,
                                     std::function<Result<std::string>()> list)
    : SharedRun(std::move(lane), listing_or_error(std::move(list)), JoinRule::running) {}

}  // namespace mp
