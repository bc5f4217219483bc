/*
 * For an error in the OS category the text comes from os_error_text; any other error uses the
 * error code's own message.
 */
#include "web/socket_wait.hpp"

#include <asio/error.hpp>

#include "utils/error.hpp"

namespace mp {

std::string socket_error_text(const std::error_code& ec) {
  if (ec.category() == asio::system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace mp
