#include "web/request_reader.hpp"

#include <algorithm>
#include <cstdint>

#include "utils/decimal.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "web/text_scan.hpp"

namespace mp {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

struct HeadScan {
  std::uint64_t content_length = 0;
  std::optional<std::string> error;
};

// Looks only at Transfer-Encoding and Content-Length; the first Content-Length line ends the
// scan, so headers after it are never examined.
HeadScan scan_headers(std::string_view head) {
  HeadScan scan;
  for_each_line(head, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    // The head was checked to be UTF-8: white space is trimmed by the Unicode rule.
    const auto name = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (equals_ignoring_ascii_case(name, "transfer-encoding")) {
      if (!equals_ignoring_ascii_case(value, "identity")) {
        scan.error = "transfer encoding is not supported";
        return false;
      }
      return true;
    }
    if (equals_ignoring_ascii_case(name, "content-length")) {
      const auto length = parse_integer<std::uint64_t>(value);
      if (!length) {
        scan.error = "invalid Content-Length";
      } else {
        scan.content_length = *length;
      }
      return false;
    }
    return true;
  });
  return scan;
}

}  // namespace

RequestReader::Status RequestReader::fail(std::string message) {
  error_ = std::move(message);
  status_ = Status::failed;
  return status_;
}

RequestReader::Status RequestReader::feed(std::string_view bytes) {
  if (status_ != Status::need_more) return status_;
  if (expected_length_) {
    // Only the bytes up to the request's end count: whatever follows it in the same read is
    // discarded and never makes a valid request "too large".
    const auto wanted = *expected_length_ - buffer_.size();
    buffer_.append(bytes.substr(0, std::min(bytes.size(), wanted)));
    if (buffer_.size() == *expected_length_) status_ = Status::complete;
    return status_;
  }
  // Before the head has ended, the request can only lie within the first kMaxRequestBytes:
  // the head must end by byte kMaxHeaderBytes + 4 and the whole request by kMaxRequestBytes.
  const auto search_from = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
  buffer_.append(bytes.substr(0, std::min(bytes.size(), kMaxRequestBytes - buffer_.size())));
  const auto head_end = buffer_.find(kHeadEnd, search_from);
  if (head_end == std::string::npos) {
    if (buffer_.size() > kMaxHeaderBytes) return fail("request header is too large");
    return status_;
  }
  if (head_end > kMaxHeaderBytes) return fail("request header is too large");
  const std::string_view head(buffer_.data(), head_end);
  if (auto invalid = describe_invalid_utf8(head)) return fail(std::move(*invalid));
  const auto scan = scan_headers(head);
  if (scan.error) return fail(*scan.error);
  const std::uint64_t head_bytes = head_end + kHeadEnd.size();
  if (scan.content_length > kMaxRequestBytes - head_bytes) return fail("request is too large");
  expected_length_ = head_bytes + scan.content_length;
  if (buffer_.size() >= *expected_length_) {
    buffer_.resize(*expected_length_);
    status_ = Status::complete;
  }
  return status_;
}

RequestReader::Status RequestReader::finish() {
  if (status_ != Status::need_more) return status_;
  if (expected_length_) return fail("incomplete request body");
  if (buffer_.empty()) return fail("empty request");
  // A head that never reached its blank line is served as it stands.
  status_ = Status::complete;
  return status_;
}

}  // namespace mp
