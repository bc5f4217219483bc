#pragma once

// A typed, non-owning view of one keyed map of a loaded eBPF object. The object owns the map;
// a view must not outlive it. Views are cheap to copy and safe to use from several threads at
// once (every operation is one kernel call on the shared map).

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace mp {

// What MapView::insert_new did: inserted the key, found it there already (and left it), or
// found no room for it.
enum class NewKey { inserted, present, no_room };

namespace map_ops {
// Untyped kernel calls behind MapView. Errors name the operation and the map, caused by the
// kernel's text.
Result<bool> lookup(int fd, std::string_view map, const void* key, void* value);
Result<void> update(int fd, std::string_view map, const void* key, const void* value,
                    std::uint64_t flags);
Result<bool> remove(int fd, std::string_view map, const void* key);
// Deletes the key and reads the value it held at the delete (BPF_MAP_LOOKUP_AND_DELETE_ELEM);
// false when the map does not hold it.
Result<bool> take(int fd, std::string_view map, const void* key, void* value);
// Inserts a key the map does not hold yet (BPF_NOEXIST); see MapView::insert_new.
Result<NewKey> insert_new(int fd, std::string_view map, const void* key, const void* value);
// The key after `key` (the first key when `key` is null); false at the end.
Result<bool> next_key(int fd, std::string_view map, const void* key, void* next);
Error iteration_unsettled(std::string_view map);
// One step of a read in batches (BPF_MAP_LOOKUP_BATCH): up to `count` entries from `position`
// (the map's start when `first`); `count` is set to how many came and `position` moves on. The
// result is the kernel's errno: 0 when more may follow, ENOENT once the read reached the end.
int lookup_batch(int fd, bool first, std::uint64_t& position, void* keys, void* values,
                 std::uint32_t& count);
Error batch_failed(std::string_view map, int errnum);
}  // namespace map_ops

// Flags of MapView::update, as the kernel takes them.
enum class MapUpdate : std::uint64_t {
  kAny = 0,      // insert or replace
  kNoExist = 1,  // insert only
  kExist = 2,    // replace only
};

template <typename K, typename V>
class MapView {
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                "map keys and values are copied byte for byte");

 public:
  MapView(int fd, std::string name, std::uint32_t max_entries)
      : fd_(fd), name_(std::move(name)), max_entries_(max_entries) {}

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  std::uint32_t max_entries() const { return max_entries_; }

  // The value under `key`, or nothing when the map has no such key.
  Result<std::optional<V>> lookup(const K& key) const {
    V value{};
    auto found = map_ops::lookup(fd_, name_, &key, &value);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<V>{};
    return std::optional<V>{value};
  }

  Result<void> update(const K& key, const V& value, MapUpdate flags = MapUpdate::kAny) const {
    return map_ops::update(fd_, name_, &key, &value, static_cast<std::uint64_t>(flags));
  }

  // Inserts `key` with `value` only when the map does not hold it yet: an entry that is
  // there (made by the kernel meanwhile, say) keeps its value. A hash map already holding as
  // many keys as it can refuses the new one (no_room).
  Result<NewKey> insert_new(const K& key, const V& value) const {
    return map_ops::insert_new(fd_, name_, &key, &value);
  }

  // True when the key was there and is gone, false when it was absent.
  Result<bool> remove(const K& key) const { return map_ops::remove(fd_, name_, &key); }

  // Deletes `key` and gives the value it held then: nothing the kernel adds between a read
  // and the delete is lost. Nothing when the map does not hold the key.
  Result<std::optional<V>> take(const K& key) const {
    V value{};
    auto taken = map_ops::take(fd_, name_, &key, &value);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::optional<V>{};
    return std::optional<V>{value};
  }

  // Calls visit(key) once for every key the walk finds. The kernel restarts a walk from the
  // first key when the key it continues from is gone (deleted by `visit` or by anyone else
  // meanwhile), so keys already visited are skipped rather than visited again. A walk that
  // goes a whole map's length without a new key, or finds far more keys than the map holds,
  // has not settled and gives an error.
  template <typename Visit>
  Result<void> for_each_key(Visit&& visit) const {
    std::set<std::array<unsigned char, sizeof(K)>> seen;
    K current{};
    bool started = false;
    const std::size_t stale_limit = static_cast<std::size_t>(max_entries_) + 1;
    const std::size_t found_limit = 4 * static_cast<std::size_t>(max_entries_) + 4;
    std::size_t stale_steps = 0;
    while (stale_steps <= stale_limit && seen.size() <= found_limit) {
      K next{};
      auto more = map_ops::next_key(fd_, name_, started ? &current : nullptr, &next);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      started = true;
      current = next;
      std::array<unsigned char, sizeof(K)> bytes;
      std::memcpy(bytes.data(), &next, sizeof(K));
      if (!seen.insert(bytes).second) {
        ++stale_steps;
        continue;
      }
      stale_steps = 0;
      visit(next);
    }
    return std::unexpected(map_ops::iteration_unsettled(name_));
  }

  // Every key at the moment of the walk, each once.
  Result<std::vector<K>> keys() const {
    std::vector<K> keys;
    auto walked = for_each_key([&keys](const K& key) { keys.push_back(key); });
    if (!walked) return std::unexpected(walked.error());
    return keys;
  }

  // Every entry; keys that vanish between the walk and the lookup are left out.
  Result<std::vector<std::pair<K, V>>> entries() const {
    auto all = keys();
    if (!all) return std::unexpected(all.error());
    std::vector<std::pair<K, V>> out;
    out.reserve(all->size());
    for (const K& key : *all) {
      auto value = lookup(key);
      if (!value) return std::unexpected(value.error());
      if (*value) out.emplace_back(key, **value);
    }
    return out;
  }

  // Every entry, read in batches of the whole map where the kernel can (a few kernel calls
  // instead of two per key), else walked key by key as entries() does.
  Result<std::vector<std::pair<K, V>>> read_all() const {
    const std::uint32_t room = std::max<std::uint32_t>(max_entries_, 1);
    std::vector<K> keys(room);
    std::vector<V> values(room);
    std::vector<std::pair<K, V>> out;
    // The position between two batches; a hash map keeps a bucket number in it.
    std::uint64_t position = 0;
    for (bool first = true;; first = false) {
      std::uint32_t count = room;
      const int code =
          map_ops::lookup_batch(fd_, first, position, keys.data(), values.data(), count);
      if (first && (code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP)) return entries();
      for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(keys[i], values[i]);
      if (code == ENOENT) return out;  // the end of the map
      if (code != 0) return std::unexpected(map_ops::batch_failed(name_, code));
    }
  }

  // Deletes every key (hash maps); returns how many were deleted.
  Result<std::size_t> clear() const {
    auto all = keys();
    if (!all) return std::unexpected(all.error());
    std::size_t removed = 0;
    for (const K& key : *all) {
      auto gone = remove(key);
      if (!gone) return std::unexpected(gone.error());
      if (*gone) ++removed;
    }
    return removed;
  }

 private:
  int fd_;
  std::string name_;
  std::uint32_t max_entries_;
};

}  // namespace mp
