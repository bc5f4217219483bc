#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "utils/error.hpp"
#include "web/connection_deadline.hpp"
#include "web/connection_permits.hpp"
#include "web/http_message.hpp"
#include "web/web_server_state.hpp"

namespace mp {

// Time allowed for reading one whole request, from the first read to its end.
inline constexpr std::chrono::seconds kRequestReadTimeout{5};
// Time allowed for writing the reply: a client that never reads cannot hold a permit.
inline constexpr std::chrono::seconds kResponseWriteTimeout{5};
// After the reply, input the peer sent beyond its request is drained (within these bounds)
// before the socket closes: closing with unread input makes the kernel send a reset that can
// destroy the reply.
inline constexpr std::chrono::milliseconds kDrainTimeout{1000};
inline constexpr std::size_t kDrainBytes = 256 * 1024;

// Reads the request bytes from the socket (in 4096-byte reads) up to the request's end, or
// fails with the reader's message or the socket's error text. Starts the deadline's phase of
// kRequestReadTimeout; the caller tells a timeout by deadline.expired().
asio::awaitable<Result<std::string>> read_http_request(asio::ip::tcp::socket& socket,
                                                       ConnectionDeadline& deadline);

// Writes the reply (head and body gathered) within a phase of kResponseWriteTimeout, but for its
// first `sent_ahead` bytes, which went out before (see HangUpWatch); fails with "writing the
// response timed out" or the socket's error text.
asio::awaitable<Result<void>> write_http_response(asio::ip::tcp::socket& socket,
                                                  const HttpResponse& response,
                                                  ConnectionDeadline& deadline,
                                                  std::size_t sent_ahead = 0);

// Serves exactly one request on the socket: without a permit the reply is 503 "Server is
// busy"; otherwise read (within 5 s), parse, route, write, give the permit back, then close
// (after a bounded drain when the peer sent more than its request). A client that hangs up while
// its request waits for its handler gives the permit back at once (HangUpWatch); one that has
// gone gets no reply, and its request is not run if its work had not begun. A request whose work
// still waits for its lane when the daemon stops is answered 503 "Server is shutting down". The
// error is only ever a failure to write the reply. The socket's executor is the loop that
// accepted it, which runs its handlers one at a time; `deadlines` is that loop's watch of the
// connections' phases.
asio::awaitable<Result<void>> handle_connection(asio::ip::tcp::socket socket, WebServerState state,
                                                std::optional<ConnectionPermits::Permit> permit,
                                                std::shared_ptr<DeadlineWatch> deadlines);

}  // namespace mp
