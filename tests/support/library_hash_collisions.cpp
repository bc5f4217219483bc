/*
 * Builds 64 byte strings of 96 bytes each: each of six rounds appends either a plain or a flipped
 * pair of 8-byte blocks to every name so far.
 */
#include "support/library_hash_collisions.hpp"

#include <cstdint>

namespace mp::test {

std::vector<std::string> names_of_one_library_hash() {
  constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  // Newton's step doubles the correct low bits; an odd number times itself is 1 mod 8, so the
  // start is right to 3 bits and five steps reach 96.
  std::uint64_t inverse = kMul;  // Newton's iteration: correct to 64 bits after five steps
  for (int i = 0; i < 5; ++i) inverse *= 2 - kMul * inverse;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  const auto mixed = [&](std::uint64_t block) { return shift_mix(block * kMul) * kMul; };
  // Undoes mixed: shift_mix by 47 is its own inverse on 64 bits, and inverse cancels kMul.
  const auto unmixed = [&](std::uint64_t value) { return shift_mix(value * inverse) * inverse; };
  const auto bytes_of = [](std::uint64_t block) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(block >> (8 * i)));
    return out;
  };
  std::vector<std::string> names = {""};
  for (std::uint64_t choice = 0; choice < 6; ++choice) {
    const std::uint64_t a = 0x6578616d706c6530ULL + choice;
    const std::uint64_t b = 0x2e636f6d2e000000ULL + choice;
    const std::string plain = bytes_of(a) + bytes_of(b);
    // Each flipped block's mixed value differs from the plain block's only in bit 63.
    const std::string flipped =
        bytes_of(unmixed(mixed(a) ^ (1ULL << 63))) + bytes_of(unmixed(mixed(b) ^ (1ULL << 63)));
    std::vector<std::string> longer;
    for (const auto& name : names) {
      longer.push_back(name + plain);
      longer.push_back(name + flipped);
    }
    names = std::move(longer);
  }
  return names;
}

}  // namespace mp::test
