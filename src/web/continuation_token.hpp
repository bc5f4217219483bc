#pragma once

#include <type_traits>
#include <utility>

#include <asio/associator.hpp>
#include <asio/async_result.hpp>

namespace mp {

// A completion token adapter that marks the operation's handler as a continuation of the work
// that started it. The runtime then queues a completion that is ready at once (a read that
// finds its bytes already there, a send that fits the socket buffer) on the starting thread,
// which resumes the waiting coroutine as soon as it is free, instead of queueing it for all
// threads and waking an idle one to take it. A thread hand-off costs far more than a short
// request's own work; a completion that really waits (for the peer, for epoll) is unaffected.
template <typename Token>
struct AsContinuation {
  Token token;
};

template <typename Handler>
class ContinuationHandler {
 public:
  explicit ContinuationHandler(Handler handler) : handler_(std::move(handler)) {}

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  const Handler& inner() const noexcept { return handler_; }

  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

 private:
  Handler handler_;
};

}  // namespace mp

namespace asio {

template <typename Token, typename... Signatures>
struct async_result<mp::AsContinuation<Token>, Signatures...> {
  template <typename Initiation, typename RawToken, typename... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<Token, Signatures...>(
        [initiation = std::forward<Initiation>(initiation)](auto&& handler,
                                                            auto&&... initiation_args) mutable {
          using Inner = std::decay_t<decltype(handler)>;
          std::move(initiation)(
              mp::ContinuationHandler<Inner>(std::forward<decltype(handler)>(handler)),
              std::forward<decltype(initiation_args)>(initiation_args)...);
        },
        std::forward<RawToken>(token).token, std::forward<Args>(args)...);
  }
};

// The handler keeps the executor, allocator and cancellation slot of the handler it wraps.
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, mp::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const mp::ContinuationHandler<Handler>& handler,
      const DefaultCandidate& candidate = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(handler.inner(), candidate);
  }
};

}  // namespace asio
