#include "web/connection_deadline.hpp"

#include <cstdint>
#include <system_error>

#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace mp {
namespace {

// The executor under the connection's strand. The timer lives there so that the usual ending
// of a wait, its cancellation, finishes on whatever thread takes it instead of queueing on
// the strand; only a real expiry moves to the strand.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace

struct ConnectionDeadline::State {
  explicit State(asio::ip::tcp::socket& socket)
      : socket(socket), timer(unstranded(socket.get_executor())) {}

  asio::ip::tcp::socket& socket;
  asio::steady_timer timer;
  std::uint64_t phase = 0;
  std::uint64_t armed_phase = 0;
  std::chrono::steady_clock::time_point ends{};
  bool expired = false;
};

ConnectionDeadline::ConnectionDeadline(asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

ConnectionDeadline::~ConnectionDeadline() {
  // Ends a pending wait; its handler then returns at once and never finds the state.
  state_->timer.cancel();
}

void ConnectionDeadline::start_phase(std::chrono::steady_clock::duration limit) {
  ++state_->phase;
  state_->expired = false;
  state_->ends = std::chrono::steady_clock::now() + limit;
}

void ConnectionDeadline::arm() {
  State& state = *state_;
  if (state.armed_phase == state.phase) return;
  state.armed_phase = state.phase;
  // Replacing the expiry ends the wait of an earlier phase, if one is still pending.
  state.timer.expires_at(state.ends);
  state.timer.async_wait([weak = std::weak_ptr<State>(state_), phase = state.phase,
                          strand = state.socket.get_executor()](std::error_code ec) {
    if (ec) return;
    asio::dispatch(strand, [weak, phase] {
      const auto state = weak.lock();
      if (!state || state->phase != phase) return;
      state->expired = true;
      std::error_code ignored;
      state->socket.cancel(ignored);
    });
  });
}

bool ConnectionDeadline::expired() const {
  return state_->expired;
}

}  // namespace mp
