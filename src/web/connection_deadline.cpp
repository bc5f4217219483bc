#include "web/connection_deadline.hpp"

#include <cstdint>
#include <system_error>

#include <asio/steady_timer.hpp>

namespace mp {

struct ConnectionDeadline::State {
  explicit State(asio::ip::tcp::socket& socket) : socket(socket), timer(socket.get_executor()) {}

  asio::ip::tcp::socket& socket;
  asio::steady_timer timer;
  std::uint64_t phase = 0;
  bool expired = false;
};

ConnectionDeadline::ConnectionDeadline(asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

ConnectionDeadline::~ConnectionDeadline() {
  // Destroying the timer aborts its wait; the handler then finds the state gone.
  state_->timer.cancel();
}

void ConnectionDeadline::start_phase(std::chrono::steady_clock::duration limit) {
  const std::uint64_t phase = ++state_->phase;
  state_->expired = false;
  state_->timer.expires_after(limit);
  state_->timer.async_wait([weak = std::weak_ptr<State>(state_), phase](std::error_code ec) {
    const auto state = weak.lock();
    if (ec || !state || state->phase != phase) return;
    state->expired = true;
    std::error_code ignored;
    state->socket.cancel(ignored);
  });
}

bool ConnectionDeadline::expired() const {
  return state_->expired;
}

}  // namespace mp
