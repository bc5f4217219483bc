/*
 * Computes a keyed 64-bit hash. The constructor mixes the key into four state words, and the add
 * calls pack bytes little-endian into eight-byte blocks that absorb folds in with two rounds.
 * finish works on a copy, so more can still be added after it. The process key comes from
 * getrandom once, with a fallback built from clocks, the process id and a stack address.
 */
#include "utils/keyed_hash.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <chrono>

namespace mp {
namespace {

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

// True only if every byte of the key was filled; a short read or a failure falls through to the
// next source.
bool fill_from_kernel(HashKey& key, unsigned flags) {
  return ::getrandom(&key, sizeof key, flags) == static_cast<ssize_t>(sizeof key);
}

}  // namespace

HashKey draw_hash_key() {
  HashKey key;
  // Tries without blocking first; the clocks, process id and stack address are used only if the
  // kernel calls fail.
  if (fill_from_kernel(key, GRND_NONBLOCK)) return key;
#ifdef GRND_INSECURE
  if (fill_from_kernel(key, GRND_INSECURE)) return key;
#endif
  const int on_stack = 0;
  key.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32);
  key.k1 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack)) ^
           static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  return key;
}

const HashKey& process_hash_key() {
  // A function-local static: drawn on the first call, initialised once even under concurrent first
  // calls, and the same key on every later call.
  static const HashKey key = draw_hash_key();
  return key;
}

KeyedHasher::KeyedHasher(const HashKey& key)
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

void KeyedHasher::absorb(std::uint64_t block) {
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

KeyedHasher& KeyedHasher::add_bytes(std::string_view bytes) {
  for (const char c : bytes) {
    // Byte n of a block lands at bit 8n; for example, a block's third byte is shifted by 16.
    tail_ |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      absorb(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
  total_bytes_ += bytes.size();
  return *this;
}

KeyedHasher& KeyedHasher::add(std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return add_bytes(std::string_view(bytes, sizeof bytes));
}

KeyedHasher& KeyedHasher::add(std::string_view text) {
  add(static_cast<std::uint64_t>(text.size()));
  return add_bytes(text);
}

std::uint64_t KeyedHasher::finish() const {
  KeyedHasher last = *this;
  // The leftover bytes get the byte count's low byte on top, so 9 bytes added give one tail byte
  // with 0x09 << 56.
  last.absorb(last.tail_ | (last.total_bytes_ << 56));
  last.v2_ ^= 0xff;
  for (int i = 0; i < 4; ++i) sip_round(last.v0_, last.v1_, last.v2_, last.v3_);
  return last.v0_ ^ last.v1_ ^ last.v2_ ^ last.v3_;
}

}  // namespace mp
