#include "web/shared_save_route.hpp"

#include "runtime/shared_run.hpp"

namespace mp {
namespace {

using SharedSave = SharedRun<Result<HttpResponse>>;

asio::awaitable<Result<HttpResponse>> answer_after_save(std::shared_ptr<SharedSave> saves) {
  // Beside the request: its connection holds the router, and the router this shared save.
  const std::optional<SharedSave::Outcome> outcome = co_await saves->next_beside();
  co_return **outcome;
}

}  // namespace

AsyncRouteHandler shared_save_handler(std::shared_ptr<BlockingPool> lane,
                                      std::function<Result<HttpResponse>()> save) {
  auto saves = std::make_shared<SharedSave>(std::move(lane), std::move(save), JoinRule::next_start);
  return [saves](const HttpRequest&) { return answer_after_save(saves); };
}

}  // namespace mp
