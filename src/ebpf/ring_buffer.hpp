#pragma once

// The owner of a reader of one ring-buffer map. It holds its own duplicate of the map's fd, so
// it stays usable after the object it was taken from is shared or released.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "utils/error.hpp"

struct ring_buffer;

namespace mp {

class EbpfRingBuffer {
 public:
  // Called once per item, in ring order, with the item's bytes (valid during the call only).
  using ItemHandler = std::function<void(std::span<const std::uint8_t> item)>;

  static Result<EbpfRingBuffer> open(int map_fd, ItemHandler on_item);

  EbpfRingBuffer(const EbpfRingBuffer&) = delete;
  EbpfRingBuffer& operator=(const EbpfRingBuffer&) = delete;
  EbpfRingBuffer(EbpfRingBuffer&& other) noexcept;
  EbpfRingBuffer& operator=(EbpfRingBuffer&& other) noexcept;
  ~EbpfRingBuffer();

  // Hands every item present now to the handler without waiting; returns how many.
  Result<std::size_t> consume();

 private:
  EbpfRingBuffer(ring_buffer* reader, int map_fd, std::unique_ptr<ItemHandler> handler)
      : reader_(reader), map_fd_(map_fd), handler_(std::move(handler)) {}
  void release();

  ring_buffer* reader_ = nullptr;
  int map_fd_ = -1;
  // Boxed so that its address, given to libbpf, survives moves of this object.
  std::unique_ptr<ItemHandler> handler_;
};

}  // namespace mp
