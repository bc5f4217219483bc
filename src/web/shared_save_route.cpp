#include "web/shared_save_route.hpp"

#include "runtime/shared_run.hpp"

namespace mp {
namespace {

using SharedSave = SharedRun<Result<HttpResponse>>;

asio::awaitable<Result<HttpResponse>> answer_after_save(std::shared_ptr<SharedSave> saves) {
  // The request does not hold the shared save while it waits (see SharedRun::join_next).
  auto next = saves->next();
  saves.reset();
  const SharedSave::Outcome outcome = co_await std::move(next);
  co_return *outcome;
}

}  // namespace

AsyncRouteHandler shared_save_handler(std::shared_ptr<BlockingPool> lane,
                                      std::function<Result<HttpResponse>()> save) {
  auto saves = std::make_shared<SharedSave>(std::move(lane), std::move(save), JoinRule::next_start);
  return [saves](const HttpRequest&) { return answer_after_save(saves); };
}

}  // namespace mp
