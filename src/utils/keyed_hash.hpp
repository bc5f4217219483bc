#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mp {

// The secret of a keyed hash. A table keyed by what the LAN sends (names, addresses, ports)
// hashes it under a key that no one outside the process knows, so a device cannot craft keys
// that all fall into one chain. A fixed-seed string hash would not do: the library's own string
// hash has collisions that hold whatever its seed.
struct HashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  bool operator==(const HashKey&) const = default;
};

// A fresh key from the kernel's random source. It never waits for the kernel's pool (the daemon
// may start early in a router's boot): a pool that is not ready yet still gives bytes that are
// hard to guess, and without getrandom at all the clock and the process's addresses stand in.
HashKey draw_hash_key();

// The key of this process, drawn once, on first use.
const HashKey& process_hash_key();

// SipHash-2-4 over the fields added, in order. Each text is added with its length, so the
// boundaries between fields count ("ab", "c" and "a", "bc" hash apart).
class KeyedHasher {
 public:
  explicit KeyedHasher(const HashKey& key);

  KeyedHasher& add(std::uint64_t value);
  KeyedHasher& add(std::string_view text);
  // The bytes as they stand, without their length (for a whole message).
  KeyedHasher& add_bytes(std::string_view bytes);

  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t block);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;         // the bytes of an unfinished block, little-endian
  std::size_t tail_bytes_ = 0;     // how many of them
  std::uint64_t total_bytes_ = 0;  // every byte added
};

// The hash of an unordered table keyed by text the LAN sends, under this process's key.
struct KeyedTextHash {
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(KeyedHasher(process_hash_key()).add_bytes(text).finish());
  }
};

}  // namespace mp
