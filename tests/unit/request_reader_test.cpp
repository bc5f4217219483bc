/*
 * Checks the incremental request reader, which decides read by read where a request ends and what
 * is refused. A request ends at the blank line after its head, or after Content-Length body bytes
 * when that header is present; bytes past that end are dropped. The limits are 16384 head bytes
 * before the blank line and 65536 bytes in all, and the second is judged from Content-Length
 * alone. Bad lengths, a chunked Transfer-Encoding and a head that is not UTF-8 are refused, and
 * finish() decides what a peer's early close means.
 */
#include "web/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mp {
namespace {

using Status = RequestReader::Status;

// Holds the reader's request when it finished, or its error text when it failed.
struct Outcome {
  Status status;
  std::string request_or_error;
};

// Feeds the reads one by one, then the peer's close when `closes` is set.
Outcome run_reader(const std::vector<std::string>& reads, bool closes) {
  RequestReader reader;
  Status status = Status::need_more;
  for (const auto& read : reads) {
    status = reader.feed(read);
    if (status != Status::need_more) break;
  }
  // finish() is called only when every read left the reader waiting and the peer then closed; a
  // reader that already completed or failed keeps its status.
  if (status == Status::need_more && closes) status = reader.finish();
  // The status picks the accessor; a reader still waiting reports its request().
  return {status, status == Status::failed ? reader.error() : reader.request()};
}

// A POST whose head, blank line and body add up to `total` bytes (total above 10^4 + 42).
std::string request_of_total(std::size_t total) {
  // The head is 42 bytes whenever the length has five digits, as 12345 does. Totals from 10 042 to
  // 100 041 keep the body length at five digits, so a total of 65536 gives a 42-byte head and a
  // 65494-byte body.
  const std::size_t head_bytes =
      std::string("POST / HTTP/1.1\r\nContent-Length: 12345\r\n\r\n").size();
  return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(total - head_bytes) + "\r\n\r\n" +
         std::string(total - head_bytes, 'b');
}

std::string head_of(std::size_t bytes_before_blank_line) {
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  // The 19-byte start is padded with 'a' to the requested length, which counts everything before
  // the closing blank line; callers append "\r\n\r\n" themselves.
  return start + std::string(bytes_before_blank_line - start.size(), 'a');
}

TEST(RequestReader, DecidesWhereTheRequestEndsAndWhatIsRefused) {
  struct Row {
    const char* name;
    std::vector<std::string> reads;
    bool closes;
    Status status;
    std::string request_or_error;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post5 = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const std::string head_16384 = head_of(16384);
  const std::string big_head = "POST / HTTP/1.1\r\nContent-Length: 65000\r\n\r\n";
  // A 42-byte head plus a 65000-byte body makes 65042 bytes, under the 65536 limit.
  const std::string big_request = big_head + std::string(65000, 'b');
  // 2^64 − 1 parses but exceeds the size limit, while 2^64 does not parse at all. A read ending
  // inside the blank line leaves 16386 bytes buffered with no blank line yet, which counts as a
  // head over 16384. The first 42 bytes of a 65537-byte request already declare its length, so it
  // fails before any body. Extra bytes after a body that fits are dropped even when they push the
  // bytes read past 65536. The UTF-8 error index 5 is the offset of the bad byte after "GET /".
  const Row rows[] = {
      {"head without body", {get}, false, Status::complete, get},
      {"bytes after a head without Content-Length are dropped",
       {get + "extra"},
       false,
       Status::complete,
       get},
      {"body split over reads", {post5 + "he", "llo"}, false, Status::complete, post5 + "hello"},
      {"pipelined bytes after the body are dropped",
       {post5 + "helloGET / HTTP/1.1\r\n\r\n"},
       false,
       Status::complete,
       post5 + "hello"},
      {"blank line split over reads",
       {"GET / HTTP/1.1\r\n\r", "\n"},
       false,
       Status::complete,
       "GET / HTTP/1.1\r\n\r\n"},
      {"plus sign in Content-Length",
       {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello"},
       false,
       Status::complete,
       "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello"},
      {"header names ignore case, values are trimmed",
       {"POST / HTTP/1.1\r\ncOnTeNt-LeNgTh:\t 2 \r\n\r\nab"},
       false,
       Status::complete,
       "POST / HTTP/1.1\r\ncOnTeNt-LeNgTh:\t 2 \r\n\r\nab"},
      {"values are trimmed of any Unicode white space",
       {"POST / HTTP/1.1\r\nContent-Length:\xC2\xA0"
        "2\xE3\x80\x80\r\n\r\nab"},
       false,
       Status::complete,
       "POST / HTTP/1.1\r\nContent-Length:\xC2\xA0"
       "2\xE3\x80\x80\r\n\r\nab"},
      {"negative Content-Length",
       {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
       false,
       Status::failed,
       "invalid Content-Length"},
      {"empty Content-Length",
       {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"},
       false,
       Status::failed,
       "invalid Content-Length"},
      {"Content-Length with a letter",
       {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n"},
       false,
       Status::failed,
       "invalid Content-Length"},
      {"Content-Length of 2^64",
       {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"},
       false,
       Status::failed,
       "invalid Content-Length"},
      {"Content-Length of 2^64-1",
       {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n"},
       false,
       Status::failed,
       "request is too large"},
      {"chunked",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
       false,
       Status::failed,
       "transfer encoding is not supported"},
      {"identity then chunked",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: identity, chunked\r\n\r\n"},
       false,
       Status::failed,
       "transfer encoding is not supported"},
      {"identity in any case",
       {"GET / HTTP/1.1\r\nTransfer-Encoding: IdEnTiTy\r\n\r\n"},
       false,
       Status::complete,
       "GET / HTTP/1.1\r\nTransfer-Encoding: IdEnTiTy\r\n\r\n"},
      {"Content-Length first ends the header scan",
       {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\nz"},
       false,
       Status::complete,
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\nz"},
      {"peer closes before the body",
       {post5 + "he"},
       true,
       Status::failed,
       "incomplete request body"},
      {"peer closes without sending", {}, true, Status::failed, "empty request"},
      {"peer closes before the blank line",
       {"GET /x HTTP/1.1\r\n"},
       true,
       Status::complete,
       "GET /x HTTP/1.1\r\n"},
      {"head of exactly 16384 bytes",
       {head_16384 + "\r\n\r\n"},
       false,
       Status::complete,
       head_16384 + "\r\n\r\n"},
      {"head of 16385 bytes",
       {head_of(16385) + "\r\n\r\n"},
       false,
       Status::failed,
       "request header is too large"},
      {"head of 16384 bytes with a read ending inside the blank line",
       {head_16384 + "\r\n", "\r\n"},
       false,
       Status::failed,
       "request header is too large"},
      {"head of 16384 bytes in 4096-byte reads",
       {head_16384.substr(0, 4096), head_16384.substr(4096, 4096), head_16384.substr(8192, 4096),
        head_16384.substr(12288), "\r\n\r\n"},
       false,
       Status::complete,
       head_16384 + "\r\n\r\n"},
      {"request of exactly 65536 bytes",
       {request_of_total(65536)},
       false,
       Status::complete,
       request_of_total(65536)},
      {"request of 65537 bytes is refused from its head alone",
       {request_of_total(65537).substr(0, 42)},
       false,
       Status::failed,
       "request is too large"},
      {"request under the limit with extra bytes in its last read",
       {big_request.substr(0, 61440), big_request.substr(61440) + std::string(3000, 'x')},
       false,
       Status::complete,
       big_request},
      {"head not valid UTF-8",
       {"GET /\xff HTTP/1.1\r\n\r\n"},
       false,
       Status::failed,
       "invalid utf-8 sequence of 1 bytes from index 5"},
      {"body need not be UTF-8",
       {post5 + std::string("\xff\xfe\x00\x01\x02", 5)},
       false,
       Status::complete,
       post5 + std::string("\xff\xfe\x00\x01\x02", 5)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto outcome = run_reader(row.reads, row.closes);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.request_or_error, row.request_or_error);
  }
}

TEST(RequestReader, HeadlessStreamIsRefusedOnceItPassesTheHeadLimit) {
  RequestReader reader;
  Status status = Status::need_more;
  std::size_t fed = 0;
  // Feeding stops once the reader leaves need_more; the 100000-byte cap only keeps the loop finite
  // if it never does.
  while (status == Status::need_more && fed < 100000) {
    status = reader.feed(std::string(kReadChunkBytes, 'a'));
    fed += kReadChunkBytes;
  }
  EXPECT_EQ(status, Status::failed);
  EXPECT_EQ(reader.error(), "request header is too large");
  // Four reads of kReadChunkBytes are still accepted as a head without its blank line, and the
  // fifth is refused as it arrives.
  EXPECT_EQ(fed, 5 * kReadChunkBytes);
}

}  // namespace
}  // namespace mp
