#include "support/running_server.hpp"

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "web/web_server.hpp"

namespace mp::testing {

RunningServer::RunningServer(std::vector<ServedModule> modules) {
  WebServerState state{
      build_api_router(std::move(modules), std::chrono::steady_clock::now(), blocking_)};
  auto acceptor = bind_web_listener(runtime_.get_executor(), 0);
  if (!acceptor) throw std::runtime_error(acceptor.error().message());
  port_ = acceptor->local_endpoint().port();
  served_ = asio::co_spawn(runtime_, serve_web_listener(std::move(*acceptor), state, notifier_),
                           asio::use_future);
}

RunningServer::~RunningServer() {
  notifier_.notify();
  served_.wait();
  runtime_.stop();
  runtime_.join();
}

}  // namespace mp::testing
