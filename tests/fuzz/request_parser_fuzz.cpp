// libFuzzer target: any byte stream, cut into reads of any sizes, through the request reader
// and the parser. Built by tests/fuzz/build.sh, never by the default build or CI.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/request_parser.hpp"
#include "web/request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the read size, so reads end at every possible place.
  const std::size_t read_size = 1 + (data[0] % 64) * 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view stream = input;

  mp::RequestReader reader;
  auto status = mp::RequestReader::Status::need_more;
  while (status == mp::RequestReader::Status::need_more && !stream.empty()) {
    const auto read = stream.substr(0, read_size);
    stream.remove_prefix(read.size());
    status = reader.feed(read);
  }
  if (status == mp::RequestReader::Status::need_more) status = reader.finish();

  if (status == mp::RequestReader::Status::complete) {
    // A request is always a prefix of what was sent, within the size limit.
    const auto& request = reader.request();
    if (request.size() > mp::kMaxRequestBytes || !input.starts_with(request)) __builtin_trap();
    (void)mp::parse_http_request(request);
  } else if (reader.error().empty()) {
    __builtin_trap();
  }
  // Whatever the input, the parser alone must give a request or one of its two errors.
  auto direct = mp::parse_http_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!direct && direct.error().message() != "Empty request" &&
      direct.error().message() != "Invalid request line") {
    __builtin_trap();
  }
  return 0;
}
