#include "web/connection_deadline.hpp"

#include <system_error>

namespace mp {

struct DeadlineWatch::Watched {
  explicit Watched(asio::ip::tcp::socket& socket) : socket(socket) {}

  asio::ip::tcp::socket& socket;
  bool expired = false;
  // Where the current phase's deadline is filed, while it is. An entry is removed when its
  // phase ends or its connection goes, so the sweep only ever meets live, current phases.
  std::optional<std::multimap<Clock::time_point, Watched*>::iterator> position;
};

DeadlineWatch::DeadlineWatch(asio::any_io_executor loop) : timer_(std::move(loop)) {}

void DeadlineWatch::file(Watched& watched, Clock::time_point ends) {
  watched.expired = false;
  if (watched.position) pending_.erase(*watched.position);
  watched.position = pending_.emplace(ends, &watched);
  if (!armed_ || ends < armed_at_) arm(ends);
}

void DeadlineWatch::forget(Watched& watched) {
  if (watched.position) {
    pending_.erase(*watched.position);
    watched.position.reset();
  }
  if (pending_.empty() && armed_) {
    // Nothing left to watch: an idle loop keeps no wait pending (it would hold the loop's work
    // for up to a read limit after the last connection).
    armed_ = false;
    ++generation_;
    timer_.cancel();
  }
}

void DeadlineWatch::arm(Clock::time_point at) {
  armed_ = true;
  armed_at_ = at;
  const std::uint64_t generation = ++generation_;
  // Setting the expiry ends the wait it replaces; that wait's completion is then stale.
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this(), generation](std::error_code ec) {
    if (ec) return;
    if (const auto watch = weak.lock()) watch->sweep(generation);
  });
}

void DeadlineWatch::sweep(std::uint64_t generation) {
  if (generation != generation_) return;
  armed_ = false;
  const auto now = Clock::now();
  while (!pending_.empty() && pending_.begin()->first <= now) {
    Watched& watched = *pending_.begin()->second;
    pending_.erase(pending_.begin());
    watched.position.reset();
    watched.expired = true;
    std::error_code ignored;
    watched.socket.cancel(ignored);
  }
  if (!pending_.empty()) arm(pending_.begin()->first);
}

ConnectionDeadline::ConnectionDeadline(asio::ip::tcp::socket& socket,
                                       std::shared_ptr<DeadlineWatch> watch)
    : watch_(std::move(watch)), watched_(std::make_unique<DeadlineWatch::Watched>(socket)) {}

ConnectionDeadline::~ConnectionDeadline() {
  watch_->forget(*watched_);
}

void ConnectionDeadline::start_phase(std::chrono::steady_clock::duration limit) {
  watch_->file(*watched_, std::chrono::steady_clock::now() + limit);
}

bool ConnectionDeadline::expired() const {
  return watched_->expired;
}

}  // namespace mp
