#include "ebpf/ebpf_object.hpp"

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ebpf/embedded_dataplane.hpp"
#include "ebpf/verifier_log.hpp"

namespace mp {

namespace {

constexpr std::string_view kDataplaneName = "wemb_dataplane";
// Large enough that a refused program's log is never cut (a cut log turns the kernel's answer
// into ENOSPC); left untouched, so it costs nothing unless the kernel writes into it.
constexpr std::size_t kVerifierLogSize = 16u << 20;

ProgramInfo describe(const bpf_program* program) {
  return ProgramInfo{bpf_program__name(program), bpf_program__fd(program),
                     bpf_program__type(program)};
}

MapInfo describe(const bpf_map* map) {
  return MapInfo{bpf_map__name(map),     bpf_map__fd(map),         bpf_map__type(map),
                 bpf_map__key_size(map), bpf_map__value_size(map), bpf_map__max_entries(map),
                 bpf_map__map_flags(map)};
}

// Loads the image afresh with only the programs `keep` selects; true when that load works.
template <typename Keep>
bool loads_with(std::span<const std::byte> image, const std::string& name, Keep keep) {
  LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = name.c_str());
  bpf_object* object = bpf_object__open_mem(image.data(), image.size(), &options);
  if (object == nullptr) return false;
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, object) {
    bpf_program__set_autoload(program, keep(bpf_program__name(program)));
  }
  const bool loaded = bpf_object__load(object) == 0;
  bpf_object__close(object);
  return loaded;
}

// A load that failed with no verifier log may still be a program's failure: the kernel short
// of memory, a call it asked to repeat. The object is loaded again without its programs; if
// that fails too, the object itself (its maps, its BTF, a relocation) is at fault and the
// answer is empty. Otherwise a program is: the first that fails when loaded alone, or the
// object's first program when none fails any more (the fault has passed).
std::string program_at_fault(std::span<const std::byte> image, const std::string& name,
                             const std::vector<std::string>& programs) {
  if (programs.empty() || !loads_with(image, name, [](const char*) { return false; })) return {};
  for (const auto& candidate : programs) {
    if (!loads_with(image, name, [&](const char* program) { return candidate == program; })) {
      return candidate;
    }
  }
  return programs.front();
}

}  // namespace

Result<EbpfObject> EbpfObject::open_and_load() {
  return open_and_load(embedded_dataplane_image(), kDataplaneName);
}

Result<EbpfObject> EbpfObject::open_and_load(std::span<const std::byte> image,
                                             std::string_view name) {
  auto loaded = try_open_and_load(image, name);
  if (!loaded) return std::unexpected(std::move(loaded.error().error));
  return std::move(*loaded);
}

std::expected<EbpfObject, ObjectLoadFailure> EbpfObject::try_open_and_load() {
  return try_open_and_load(embedded_dataplane_image(), kDataplaneName);
}

std::expected<EbpfObject, ObjectLoadFailure> EbpfObject::try_open_and_load(
    std::span<const std::byte> image, std::string_view name) {
  std::string object_name(name);
  LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = object_name.c_str());
  bpf_object* object = bpf_object__open_mem(image.data(), image.size(), &options);
  if (object == nullptr) {
    return std::unexpected(
        ObjectLoadFailure{os_error(fmt::format("open eBPF object {}", name), errno), {}});
  }
  const std::string object_name_copy = object_name;
  EbpfObject owner(object, std::move(object_name));

  // libbpf asks the kernel for a program's verifier log only after a refusal, and writes it
  // into that program's own buffer instead of printing it: the reason travels with the error,
  // and the one buffer that holds a log names the refused program.
  struct ProgramLog {
    bpf_program* program;
    std::unique_ptr<char[]> text;
  };
  std::vector<ProgramLog> logs;
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, object) {
    ProgramLog log{program, std::unique_ptr<char[]>(new char[kVerifierLogSize])};
    log.text[0] = '\0';
    bpf_program__set_log_buf(program, log.text.get(), kVerifierLogSize);
    logs.push_back(std::move(log));
  }

  // libbpf uses the buffers only while loading, and an object loads once.
  const int err = bpf_object__load(object);
  if (err == 0) return owner;

  auto error = os_error(fmt::format("load eBPF object {}", name), -err);
  std::vector<std::string> programs;
  for (const auto& log : logs) {
    programs.emplace_back(bpf_program__name(log.program));
    if (log.text[0] == '\0') continue;
    const auto reason = verifier_reason({log.text.get(), kVerifierLogSize});
    auto causes = error.causes();
    if (!reason.empty()) causes.push_back(fmt::format("verifier: {}", reason));
    return std::unexpected(ObjectLoadFailure{Error(error.message(), std::move(causes)),
                                             bpf_program__name(log.program)});
  }
  owner = EbpfObject(nullptr, {});
  return std::unexpected(
      ObjectLoadFailure{std::move(error), program_at_fault(image, object_name_copy, programs)});
}

EbpfObject::EbpfObject(EbpfObject&& other) noexcept
    : object_(std::exchange(other.object_, nullptr)), name_(std::move(other.name_)) {}

EbpfObject& EbpfObject::operator=(EbpfObject&& other) noexcept {
  if (this != &other) {
    if (object_ != nullptr) bpf_object__close(object_);
    object_ = std::exchange(other.object_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

EbpfObject::~EbpfObject() {
  if (object_ != nullptr) bpf_object__close(object_);
}

std::vector<ProgramInfo> EbpfObject::programs() const {
  std::vector<ProgramInfo> out;
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, object_) out.push_back(describe(program));
  return out;
}

std::vector<MapInfo> EbpfObject::maps() const {
  std::vector<MapInfo> out;
  bpf_map* map = nullptr;
  bpf_object__for_each_map(map, object_) out.push_back(describe(map));
  return out;
}

Result<ProgramInfo> EbpfObject::program(std::string_view name) const {
  std::string wanted(name);
  const bpf_program* program = bpf_object__find_program_by_name(object_, wanted.c_str());
  if (program == nullptr) {
    return fail(fmt::format("program {} not found in eBPF object {}", name, name_));
  }
  return describe(program);
}

Result<int> EbpfObject::program_fd(std::string_view name) const {
  auto info = program(name);
  if (!info) return std::unexpected(info.error());
  return info->fd;
}

Result<MapInfo> EbpfObject::map_info(std::string_view name) const {
  std::string wanted(name);
  const bpf_map* map = bpf_object__find_map_by_name(object_, wanted.c_str());
  if (map == nullptr) return fail(fmt::format("map {} not found in eBPF object {}", name, name_));
  return describe(map);
}

Result<MapInfo> EbpfObject::keyed_map(std::string_view name, std::size_t key_size,
                                      std::size_t value_size) const {
  auto info = map_info(name);
  if (!info) return info;
  if (info->type != BPF_MAP_TYPE_HASH && info->type != BPF_MAP_TYPE_ARRAY &&
      info->type != BPF_MAP_TYPE_LRU_HASH) {
    return fail(fmt::format("map {} is of type {}, not a hash or array map", name,
                            static_cast<int>(info->type)));
  }
  if (info->key_size != key_size || info->value_size != value_size) {
    return fail(fmt::format("map {} holds {}-byte keys and {}-byte values, expected {} and {}",
                            name, info->key_size, info->value_size, key_size, value_size));
  }
  return info;
}

Result<int> EbpfObject::ring_buffer_fd(std::string_view name) const {
  auto info = map_info(name);
  if (!info) return std::unexpected(info.error());
  if (info->type != BPF_MAP_TYPE_RINGBUF) {
    return fail(
        fmt::format("map {} is of type {}, not a ring buffer", name, static_cast<int>(info->type)));
  }
  return info->fd;
}

}  // namespace mp
