/*
 * Tests KeyedHasher, a keyed SipHash-2-4, against the test vector values, both whole and fed one
 * byte at a time. It checks that the result changes with the key and with where fields added by
 * add end. process_hash_key must give the same non-zero key on each call, and draw_hash_key a new
 * one each time.
 */
#include "utils/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace mp {
namespace {

// The key and messages of the published SipHash-2-4 test vectors: key bytes 0..15, message
// bytes 0..n-1.
std::string counting_bytes(std::size_t n) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// Key bytes 0 to 15 packed little-endian into two 64-bit words.
const HashKey kVectorKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

TEST(KeyedHash, GivesThePublishedSipHashValues) {
  struct Row {
    std::size_t length;
    std::uint64_t expected;
  };
  for (const Row row : {Row{0, 0x726fdb47dd0e0e31ULL}, Row{1, 0x74f839c593dc67fdULL},
                        Row{8, 0x93f5f5799a932462ULL}, Row{15, 0xa129ca6149be45e5ULL}}) {
    SCOPED_TRACE(row.length);
    EXPECT_EQ(KeyedHasher(kVectorKey).add_bytes(counting_bytes(row.length)).finish(), row.expected);
    // Added in pieces, the same.
    const std::string bytes = counting_bytes(row.length);
    KeyedHasher pieces(kVectorKey);
    for (const char c : bytes) pieces.add_bytes(std::string_view(&c, 1));
    EXPECT_EQ(pieces.finish(), row.expected);
  }
}

TEST(KeyedHash, DependsOnTheKeyAndOnWhereFieldsEnd) {
  const auto hash = [](const HashKey& key, std::string_view a, std::string_view b) {
    return KeyedHasher(key).add(a).add(b).finish();
  };
  const HashKey other{1, 2};
  EXPECT_EQ(hash(kVectorKey, "example.com.", "A"), hash(kVectorKey, "example.com.", "A"));
  EXPECT_NE(hash(kVectorKey, "example.com.", "A"), hash(other, "example.com.", "A"));
  // add marks field ends, so "ab","c" and "a","bc" differ though both spell "abc"; as the first
  // test shows, pieces given to add_bytes do not mark ends.
  EXPECT_NE(hash(kVectorKey, "ab", "c"), hash(kVectorKey, "a", "bc"));
}

TEST(KeyedHash, EachProcessDrawsItsOwnKey) {
  EXPECT_EQ(process_hash_key(), process_hash_key());
  EXPECT_NE(process_hash_key(), HashKey{});
  // Two draws agree with odds of one in 2^128.
  EXPECT_NE(draw_hash_key(), draw_hash_key());
}

}  // namespace
}  // namespace mp
