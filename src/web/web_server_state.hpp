#pragma once

#include <memory>

#include "runtime/latch.hpp"
#include "web/pending_replies.hpp"
#include "web/router.hpp"

namespace mp {

// What every connection task receives. Copying it is cheap: the router is shared, and the
// handlers inside it hold shared handles to the state they serve.
struct WebServerState {
  std::shared_ptr<const Router> router;
  // The daemon's stop (set by serve_web_listeners from its notifier): a request whose work still
  // waits for its lane when it comes is answered 503 "Server is shutting down" at once.
  Latch stopping = Latch();
  // The replies still owed, which the daemon's stop waits for once its blocking work has ended.
  PendingReplies replies = PendingReplies();
};

}  // namespace mp
