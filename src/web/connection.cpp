#include "web/connection.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <asio/completion_condition.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "utils/log.hpp"
#include "web/hang_up_watch.hpp"
#include "web/pending_replies.hpp"
#include "web/replies.hpp"
#include "web/request_parser.hpp"
#include "web/request_reader.hpp"
#include "web/response_format.hpp"
#include "web/socket_wait.hpp"

namespace mp {
namespace {

// "2026-12-14 09:50:12.345" in local time.
std::string local_time_text() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03}", text, now.tv_usec / 1000);
}

using IoResult = std::tuple<std::error_code, std::size_t>;

std::error_code last_socket_error() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return {errno, asio::error::get_system_category()};
}

// One read that never waits: would_block when nothing is there yet, eof at the end of the
// stream. Going through the runtime for a read that can complete at once costs a hand-off.
IoResult read_now(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer) {
  for (;;) {
    const auto n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return {std::error_code{}, static_cast<std::size_t>(n)};
    if (n == 0) return {asio::error::eof, 0};
    if (errno != EINTR) return {last_socket_error(), 0};
  }
}

// Sends as much of head and body as the socket takes without waiting; the count is what went
// out, beside would_block when the socket's buffer is full or the error that ended sending.
IoResult send_now(asio::ip::tcp::socket& socket, std::string_view head, std::string_view body) {
  std::size_t sent = 0;
  const std::size_t total = head.size() + body.size();
  while (sent < total) {
    std::array<iovec, 2> parts{};
    std::size_t count = 0;
    if (sent < head.size()) {
      parts[count++] = {const_cast<char*>(head.data() + sent), head.size() - sent};
    }
    const std::size_t body_sent = sent - std::min(sent, head.size());
    if (body_sent < body.size()) {
      parts[count++] = {const_cast<char*>(body.data() + body_sent), body.size() - body_sent};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const auto n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {last_socket_error(), sent};
    }
    sent += static_cast<std::size_t>(n);
  }
  return {std::error_code{}, sent};
}

// Takes what the peer still sends until it closes or a bound (bytes or time) is reached.
asio::awaitable<void> drain_input(asio::ip::tcp::socket& socket, ConnectionDeadline& deadline) {
  deadline.start_phase(kDrainTimeout);
  std::array<char, kReadChunkBytes> scratch;
  std::size_t drained = 0;
  while (drained < kDrainBytes && !deadline.expired()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kNoThrow);
    if (ec) co_return;
    drained += n;
  }
}

// Whether the peer sent more than the request. Reads without waiting and discards what it
// finds; the end of the stream or nothing pending both answer no.
bool unread_input_pending(asio::ip::tcp::socket& socket) {
  std::array<char, kReadChunkBytes> scratch;
  const auto [ec, n] = read_now(socket, asio::buffer(scratch));
  return !ec && n > 0;
}

// Ends the connection so that the reply survives: shut down the sending side, then close.
// Closing with unread input makes the kernel send a reset that can destroy the reply on its
// way, so input still arriving is drained first (within bounds) and the peer's close awaited.
// With nothing unread the close sends an orderly end after the reply, and waiting for the
// peer to close first would only cost another wake-up per connection.
asio::awaitable<void> close_gracefully(asio::ip::tcp::socket& socket,
                                       ConnectionDeadline& deadline) {
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (unread_input_pending(socket)) co_await drain_input(socket, deadline);
  socket.close(ignored);
}

HttpResponse read_failure_response(const std::string& message) {
  const std::uint16_t status = message.find("too large") != std::string::npos ? 413 : 400;
  return error_response(status, message);
}

// What serving a request leaves for the write of its reply.
struct ReplyProgress {
  // The reply's first bytes that went out while the request waited (see HangUpWatch).
  std::size_t sent_ahead = 0;
  // From the end of the read until the reply is written (see PendingReplies).
  std::optional<PendingReplies::Hold> owed;
};

// The reply, or none for a client that has gone.
asio::awaitable<std::optional<HttpResponse>> serve_request(asio::ip::tcp::socket& socket,
                                                           ConnectionDeadline& deadline,
                                                           const WebServerState& state,
                                                           ConnectionPermits::Permit& permit,
                                                           ReplyProgress& progress) {
  static const auto log = logging::get(logging::kWeb);
  auto bytes = co_await read_http_request(socket, deadline);
  progress.owed.emplace(state.replies);
  if (deadline.expired()) co_return error_response(408, "Request timeout");
  if (!bytes) co_return read_failure_response(bytes.error().message());

  auto request = parse_http_request(*bytes);
  if (!request) {
    log->error("Failed to parse HTTP request: {}", request.error().message());
    co_return error_response(400, "Bad Request");
  }
  if (log->should_log(spdlog::level::debug)) {
    if (request->query_params.empty()) {
      log->debug("[{}] {} {}", local_time_text(), request->method, request->path);
    } else {
      log->debug("[{}] {} {} | params: {}", local_time_text(), request->method, request->path,
                 fmt::join(format_query_params(request->query_params), "&"));
    }
  }
  // Only a request that waits for its handler is watched: one answered at once costs nothing.
  RequestEnds ends{.stopping = state.stopping, .client_gone = Latch()};
  std::optional<HangUpWatch> watch;
  auto routed = co_await state.router->route(*request, ends, [&] {
    watch.emplace(socket, permit, ends.client_gone, progress.sent_ahead);
  });
  watch.reset();
  if (!routed) {
    // The whole chain: a storage failure's causes hold the system's reason.
    log->error("Error handling request: {}", format_error_inline(routed.error()));
  }
  if (ends.client_gone.is_set()) co_return std::nullopt;
  if (!routed) co_return error_response(500, "Internal Server Error");
  if (log->should_log(spdlog::level::debug)) {
    log->debug("[{}] Response: {} | Body: {}", local_time_text(), routed->status_code,
               routed->body_text());
  }
  co_return std::move(*routed);
}

}  // namespace

asio::awaitable<Result<std::string>> read_http_request(asio::ip::tcp::socket& socket,
                                                       ConnectionDeadline& deadline) {
  deadline.start_phase(kRequestReadTimeout);
  RequestReader reader;
  std::array<char, kReadChunkBytes> chunk;
  auto status = RequestReader::Status::need_more;
  // On loopback the request is usually there by the time the connection starts: the first read
  // is tried at once, and only a read that would wait goes through the runtime.
  bool first = true;
  while (status == RequestReader::Status::need_more) {
    if (deadline.expired()) co_return fail(socket_error_text(asio::error::timed_out));
    auto [ec, n] = first ? read_now(socket, asio::buffer(chunk)) : IoResult{};
    if (!first || ec == asio::error::would_block) {
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    }
    first = false;
    if (ec == asio::error::eof) {
      status = reader.finish();
    } else if (ec) {
      co_return fail(socket_error_text(ec));
    } else {
      status = reader.feed(std::string_view(chunk.data(), n));
    }
  }
  if (status == RequestReader::Status::failed) co_return fail(reader.error());
  co_return reader.request();
}

asio::awaitable<Result<void>> write_http_response(asio::ip::tcp::socket& socket,
                                                  const HttpResponse& response,
                                                  ConnectionDeadline& deadline,
                                                  std::size_t sent_ahead) {
  deadline.start_phase(kResponseWriteTimeout);
  // Head and body go out in one gathered write: the body (possibly a shared rendered reply) is
  // never copied behind the head.
  const std::string head = format_http_head(response).substr(sent_ahead);
  const std::string_view body = response.body_text();
  const std::size_t total = head.size() + body.size();
  // A reply that fits the socket's buffer goes out at once; only the rest, if any, waits.
  const auto [now_ec, sent] = send_now(socket, head, body);
  if (sent == total) co_return Result<void>{};
  if (now_ec != asio::error::would_block) co_return fail(socket_error_text(now_ec));
  const std::array<asio::const_buffer, 2> wire{
      asio::buffer(head) + sent, asio::buffer(body) + (sent - std::min(sent, head.size()))};
  // The write is made of several sends when the peer reads slowly; the deadline can pass
  // between two of them, when no send is pending for it to cancel, so each send asks first.
  const auto until_done_or_expired = [&deadline](const std::error_code& ec, std::size_t n) {
    return deadline.expired() ? 0 : asio::transfer_all()(ec, n);
  };
  auto [ec, n] = co_await asio::async_write(socket, wire, until_done_or_expired, kNoThrow);
  if (sent + n == total) co_return Result<void>{};
  if (deadline.expired()) co_return fail("writing the response timed out");
  co_return fail(socket_error_text(ec));
}

asio::awaitable<Result<void>> handle_connection(asio::ip::tcp::socket socket, WebServerState state,
                                                std::optional<ConnectionPermits::Permit> permit,
                                                std::shared_ptr<DeadlineWatch> deadlines) {
  ConnectionDeadline deadline(socket, std::move(deadlines));
  if (!permit) {
    // Nothing of the request is read; the drain afterwards only protects the reply.
    if (co_await write_http_response(socket, error_response(503, "Server is busy"), deadline)) {
      co_await close_gracefully(socket, deadline);
    }
    co_return Result<void>{};
  }
  ReplyProgress progress;
  const auto reply = co_await serve_request(socket, deadline, state, *permit, progress);
  if (!reply) {
    // Nobody to answer: the client has gone.
    permit.reset();
    std::error_code ignored;
    socket.close(ignored);
    co_return Result<void>{};
  }
  auto written = co_await write_http_response(socket, *reply, deadline, progress.sent_ahead);
  progress.owed.reset();
  // The permit bounds the requests being served. Once the reply is out, the connection only
  // waits (boundedly) for the peer to close: holding the permit through that wait made clients
  // that reconnect at once see "Server is busy" under ordinary load.
  permit.reset();
  if (written) {
    co_await close_gracefully(socket, deadline);
  } else {
    std::error_code ignored;
    socket.close(ignored);
  }
  co_return written;
}

}  // namespace mp
