#!/usr/bin/env bash
# Builds the request-parser fuzz target with libFuzzer and runs it for a while:
#   tests/fuzz/build.sh [seconds]   (default 60)
# The daemon builds with g++; libFuzzer needs clang, and only clang 16 with its own libc++ has
# std::expected on Debian 12. The reader and parser use no other library, so they build alone
# (libFuzzer itself keeps the system C++ library, hence -lstdc++ beside libc++).
set -euo pipefail
cd "$(dirname "$0")/../.."
packages=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev)
if ! dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -qv "install ok installed" &&
  [ "$(dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | wc -l)" -eq 4 ]; then
  :
else
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${packages[@]}"
fi
out=build-fuzz
mkdir -p "$out/corpus"
runtime=/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a
clang++-16 -std=c++2b -stdlib=libc++ -g -O1 -fsanitize=fuzzer-no-link,address,undefined -Isrc \
  tests/fuzz/request_parser_fuzz.cpp src/web/request_reader.cpp src/web/request_parser.cpp \
  src/web/text_scan.cpp src/utils/utf8.cpp "$runtime" /usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.so \
  -o "$out/request_parser_fuzz"
printf 'GET /api/traffic/devices?start_ms=1&end_ms=2 HTTP/1.1\r\nHost: x\r\n\r\n' > "$out/corpus/get"
printf 'POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: identity\r\n\r\nhello' \
  > "$out/corpus/post"
exec "$out/request_parser_fuzz" -max_total_time="${1:-60}" -max_len=70000 "$out/corpus"
