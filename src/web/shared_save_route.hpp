#pragma once

#include <functional>
#include <memory>

#include "runtime/blocking.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"
#include "web/route.hpp"

namespace mp {

// The handler of a route whose every request asks for the same save of a whole store: the
// requests share runs of `save` on `lane`, one at a time, each answered by a run that began
// after it came (so the save covers what the store held when it asked). A waiting request holds
// no thread, so however many come the route family holds the one thread of `lane`, and a burst
// of them costs at most two saves. A request whose save has not begun when the daemon stops is
// answered 503 "Server is shutting down"; one whose client has gone leaves its save at once (a
// save that every request left is not made).
AsyncRouteHandler shared_save_handler(std::shared_ptr<BlockingPool> lane,
                                      std::function<Result<HttpResponse>()> save);

}  // namespace mp
