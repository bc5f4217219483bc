/*
 * Runs the untyped kernel calls behind MapView and turns each result into one of three outcomes. A
 * success gives the result. An expected absence or refusal (ENOENT, EEXIST, E2BIG) comes back as a
 * plain value. Any other errno becomes an error that names the operation and the map.
 */
#include "ebpf/map_view.hpp"

#include <cerrno>

#include <bpf/bpf.h>
#include <fmt/format.h>

namespace mp::map_ops {
namespace {

// The kernel's own "not supported" (ENOTSUPP), which the bpf() call hands out as it is.
constexpr int kKernelNotSupported = 524;

}  // namespace

Result<bool> lookup(int fd, std::string_view map, const void* key, void* value) {
  if (bpf_map_lookup_elem(fd, key, value) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  return std::unexpected(os_error(fmt::format("look up a key of map {}", map), err));
}

Result<void> update(int fd, std::string_view map, const void* key, const void* value,
                    std::uint64_t flags) {
  if (bpf_map_update_elem(fd, key, value, flags) == 0) return {};
  return std::unexpected(os_error(fmt::format("write a key of map {}", map), errno));
}

Result<NewKey> insert_new(int fd, std::string_view map, const void* key, const void* value) {
  if (bpf_map_update_elem(fd, key, value, BPF_NOEXIST) == 0) return NewKey::inserted;
  const int err = errno;
  // EEXIST means BPF_NOEXIST found the key already there, and its value is left untouched.
  if (err == EEXIST) return NewKey::present;
  // E2BIG is how a full hash map refuses a new key.
  if (err == E2BIG) return NewKey::no_room;
  return std::unexpected(os_error(fmt::format("write a key of map {}", map), err));
}

Result<bool> remove(int fd, std::string_view map, const void* key) {
  if (bpf_map_delete_elem(fd, key) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  return std::unexpected(os_error(fmt::format("delete a key of map {}", map), err));
}

Result<bool> take(int fd, std::string_view map, const void* key, void* value) {
  if (bpf_map_lookup_and_delete_elem(fd, key, value) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  // Hash maps take the one call from Linux 5.14 on; before, the value is read right before the
  // delete, which leaves only that instant uncovered.
  if (err == EINVAL || err == EOPNOTSUPP || err == kKernelNotSupported) {
    // A failed or empty lookup is returned as it is. Otherwise remove's answer is returned, so if
    // the key vanished between the two calls, take reports false even though `value` was filled.
    auto found = lookup(fd, map, key, value);
    if (!found || !*found) return found;
    return remove(fd, map, key);
  }
  return std::unexpected(os_error(fmt::format("take a key of map {}", map), err));
}

Result<bool> next_key(int fd, std::string_view map, const void* key, void* next) {
  if (bpf_map_get_next_key(fd, key, next) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  return std::unexpected(os_error(fmt::format("walk the keys of map {}", map), err));
}

// This is not a kernel error, so it carries no OS cause.
Error iteration_unsettled(std::string_view map) {
  return Error(fmt::format("walk the keys of map {}: keys kept changing during the walk", map));
}

int lookup_batch(int fd, bool first, std::uint64_t& position, void* keys, void* values,
                 std::uint32_t& count) {
  // LIBBPF_OPTS zeroes the options and sets their size field.
  LIBBPF_OPTS(bpf_map_batch_opts, opts);
  // A null in-batch pointer starts the read at the map's beginning. `position` is both the input
  // and the output token.
  if (bpf_map_lookup_batch(fd, first ? nullptr : &position, &position, keys, values, &count,
                           &opts) == 0) {
    return 0;
  }
  // The raw errno goes back instead of a Result because ENOENT still comes with a valid `count` of
  // entries that read_all keeps.
  return errno;
}

Error batch_failed(std::string_view map, int errnum) {
  return Error(fmt::format("batch lookup in map {}", map), {os_error_text(errnum)});
}

}  // namespace mp::map_ops
