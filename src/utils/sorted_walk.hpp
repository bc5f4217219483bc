#pragma once

#include <iterator>
#include <type_traits>

#include "utils/mac.hpp"

namespace mp {

// `a < b` for the keys of sorted walks; MACs compare as numbers.
template <typename Key>
bool walk_less(const Key& a, const Key& b) {
  if constexpr (std::is_same_v<Key, MacAddress>) {
    return mac_less(a, b);
  } else {
    return a < b;
  }
}

// The first entry of `map` whose key is not below `key`, searched forward from `from`. A walk
// that visits keys in ascending order beside the map costs one or two comparisons per key
// instead of a whole tree descent each; a key below the previous one falls back to lower_bound,
// so any order stays correct.
template <typename Map, typename Iterator>
Iterator seek_forward(Map& map, Iterator from, const typename Map::key_type& key) {
  if (from != map.begin() && !walk_less(std::prev(from)->first, key)) return map.lower_bound(key);
  while (from != map.end() && walk_less(from->first, key)) ++from;
  return from;
}

}  // namespace mp
