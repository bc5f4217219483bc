#include "web/connection_deadline.hpp"

#include <atomic>
#include <optional>
#include <system_error>

#include <asio/post.hpp>

namespace mp {

struct DeadlineWatch::Watched : std::enable_shared_from_this<Watched> {
  explicit Watched(asio::ip::tcp::socket& socket) : socket(socket), strand(socket.get_executor()) {}

  asio::ip::tcp::socket& socket;
  asio::any_io_executor strand;
  // Changed under the watch's lock, by the connection on its strand.
  std::uint64_t phase = 0;
  std::atomic<bool> expired{false};
  // Where the current phase's deadline is filed, while it is (under the watch's lock).
  std::optional<std::multimap<Clock::time_point, Watched*>::iterator> position;
};

DeadlineWatch::DeadlineWatch(asio::any_io_executor executor) : timer_(std::move(executor)) {}

void DeadlineWatch::file(const std::shared_ptr<Watched>& watched, Clock::time_point ends) {
  const std::lock_guard lock(mutex_);
  ++watched->phase;
  watched->expired = false;
  if (watched->position) pending_.erase(*watched->position);
  watched->position = pending_.emplace(ends, watched.get());
  if (!armed_ || ends < armed_at_) arm_locked(ends);
}

void DeadlineWatch::forget(Watched& watched) {
  const std::lock_guard lock(mutex_);
  if (watched.position) {
    pending_.erase(*watched.position);
    watched.position.reset();
  }
  if (pending_.empty() && armed_) {
    // Nothing left to watch: an idle server keeps no wait pending (it would hold the runtime's
    // work for up to a read limit after the last connection).
    armed_ = false;
    ++generation_;
    timer_.cancel();
  }
}

void DeadlineWatch::arm_locked(Clock::time_point at) {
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
  const std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  armed_ = false;
  const auto now = Clock::now();
  while (!pending_.empty() && pending_.begin()->first <= now) {
    Watched& watched = *pending_.begin()->second;
    pending_.erase(pending_.begin());
    watched.position.reset();
    watched.expired = true;
    // The socket belongs to the connection's strand: cancel its pending operation there, and
    // only if the connection is still in the phase that ran out.
    asio::post(watched.strand, [weak = watched.weak_from_this(), phase = watched.phase] {
      const auto current = weak.lock();
      if (!current || current->phase != phase) return;
      std::error_code ignored;
      current->socket.cancel(ignored);
    });
  }
  if (!pending_.empty()) arm_locked(pending_.begin()->first);
}

ConnectionDeadline::ConnectionDeadline(asio::ip::tcp::socket& socket,
                                       std::shared_ptr<DeadlineWatch> watch)
    : watch_(std::move(watch)), watched_(std::make_shared<DeadlineWatch::Watched>(socket)) {}

ConnectionDeadline::~ConnectionDeadline() {
  watch_->forget(*watched_);
}

void ConnectionDeadline::start_phase(std::chrono::steady_clock::duration limit) {
  watch_->file(watched_, std::chrono::steady_clock::now() + limit);
}

bool ConnectionDeadline::expired() const {
  return watched_->expired;
}

}  // namespace mp
