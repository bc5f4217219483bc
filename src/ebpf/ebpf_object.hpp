#pragma once

// The owner of one loaded eBPF object: its programs are in the kernel and its maps exist, but
// nothing is attached. Attaching (tcx, netlink) is built on top from the program fds. Loading
// is all or nothing: libbpf loads every program of an object at once, so a retry is a fresh
// open_and_load().

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <bpf/libbpf.h>

#include "ebpf/map_view.hpp"
#include "utils/error.hpp"

namespace mp {

struct ProgramInfo {
  std::string name;
  int fd = -1;
  bpf_prog_type type = BPF_PROG_TYPE_UNSPEC;
};

struct MapInfo {
  std::string name;
  int fd = -1;
  bpf_map_type type = BPF_MAP_TYPE_UNSPEC;
  std::uint32_t key_size = 0;
  std::uint32_t value_size = 0;
  std::uint32_t max_entries = 0;
  std::uint32_t flags = 0;
};

class EbpfObject;

// Why an object did not load: `program` names the program the kernel refused (the error then
// ends with the verifier's reason when it gave one; a refusal without one, such as a kernel
// short of memory, is told apart by loading the object again without its programs); empty
// when the object itself failed (parsing, maps, BTF, relocations).
struct ObjectLoadFailure {
  Error error;
  std::string program;
};

class EbpfObject {
 public:
  // The data plane embedded in this binary.
  static Result<EbpfObject> open_and_load();
  // Any object image, e.g. one built for a benchmark. `name` names it in errors.
  static Result<EbpfObject> open_and_load(std::span<const std::byte> image, std::string_view name);
  // The same, telling a refused program apart from a failure of the object itself.
  static std::expected<EbpfObject, ObjectLoadFailure> try_open_and_load();
  static std::expected<EbpfObject, ObjectLoadFailure> try_open_and_load(
      std::span<const std::byte> image, std::string_view name);

  EbpfObject(const EbpfObject&) = delete;
  EbpfObject& operator=(const EbpfObject&) = delete;
  EbpfObject(EbpfObject&& other) noexcept;
  EbpfObject& operator=(EbpfObject&& other) noexcept;
  ~EbpfObject();

  const std::string& name() const { return name_; }
  std::vector<ProgramInfo> programs() const;
  std::vector<MapInfo> maps() const;

  // Lookups by exact name; a missing name is an error naming it.
  Result<ProgramInfo> program(std::string_view name) const;
  Result<int> program_fd(std::string_view name) const;
  Result<MapInfo> map_info(std::string_view name) const;

  // A typed view of a hash or array map whose key and value sizes are those of K and V.
  template <typename K, typename V>
  Result<MapView<K, V>> map(std::string_view name) const {
    auto info = keyed_map(name, sizeof(K), sizeof(V));
    if (!info) return std::unexpected(info.error());
    return MapView<K, V>(info->fd, info->name, info->max_entries);
  }

  // The fd of a ring-buffer map, for EbpfRingBuffer::open.
  Result<int> ring_buffer_fd(std::string_view name) const;

  // For code that needs libbpf directly; owned by this object.
  bpf_object* raw() const { return object_; }

 private:
  EbpfObject(bpf_object* object, std::string name) : object_(object), name_(std::move(name)) {}
  Result<MapInfo> keyed_map(std::string_view name, std::size_t key_size,
                            std::size_t value_size) const;

  bpf_object* object_ = nullptr;
  std::string name_;
};

}  // namespace mp
