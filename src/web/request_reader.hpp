#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mp {

inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::size_t kMaxHeaderBytes = 16384;
inline constexpr std::size_t kMaxRequestBytes = 65536;

// Collects the bytes of one request as they arrive and decides where it ends, without touching
// a socket: the connection feeds it each read, so the limits can be tested and fuzzed on plain
// bytes. Memory stays within the request limit whatever the peer sends.
class RequestReader {
 public:
  enum class Status { need_more, complete, failed };

  // Takes the bytes of one read (at most kReadChunkBytes are expected, any size works).
  Status feed(std::string_view bytes);
  // The peer closed its sending side.
  Status finish();

  // The request bytes once complete (anything after the request's end is not part of them).
  const std::string& request() const { return buffer_; }
  // The reason once failed.
  const std::string& error() const { return error_; }

 private:
  Status fail(std::string message);
  Status scan_head();

  std::string buffer_;
  std::optional<std::size_t> expected_length_;
  std::string error_;
  Status status_ = Status::need_more;
};

}  // namespace mp
