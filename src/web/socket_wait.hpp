#pragma once

#include <string>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace mp {

// The server's socket and timer waits hand back their error beside the result instead of
// throwing: a refused accept or a reset peer is an ordinary outcome, not an exception.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The text of a socket error; for an OS error the same text as everywhere else
// ("Address already in use (os error 98)").
std::string socket_error_text(const std::error_code& ec);

}  // namespace mp
