#include "web/shared_save_route.hpp"

#include "runtime/shared_run.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

using SharedSave = SharedRun<Result<HttpResponse>>;

asio::awaitable<Result<HttpResponse>> answer_after_save(std::shared_ptr<SharedSave> saves,
                                                        RequestEnds ends) {
  // A client that has gone needs no answer, whether its save has begun or not; at the stop, a
  // save under way still answers its requests, while the others are told at once.
  WaitEnds wait_ends{.any_time = {ends.client_gone}, .before_start = {ends.stopping}};
  // Beside the request: its connection holds the router, and the router this shared save.
  const std::optional<SharedSave::Outcome> outcome =
      co_await saves->next_beside(std::move(wait_ends));
  if (!outcome) co_return shutting_down_response();
  co_return **outcome;
}

}  // namespace

AsyncRouteHandler shared_save_handler(std::shared_ptr<BlockingPool> lane,
                                      std::function<Result<HttpResponse>()> save) {
  auto saves = std::make_shared<SharedSave>(std::move(lane), std::move(save), JoinRule::next_start);
  return [saves](const HttpRequest&, const RequestEnds& ends) {
    return answer_after_save(saves, ends);
  };
}

}  // namespace mp
