/*
 * Owns a libbpf ring buffer reader over a private duplicate of the map's fd. The item handler
 * lives on the heap, so the address libbpf holds as its callback context stays valid when
 * EbpfRingBuffer is moved. deliver adapts libbpf's C callback to that handler. consume() calls the
 * handler once per available record, on the calling thread.
 */
#include "ebpf/ring_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <bpf/libbpf.h>

namespace mp {

namespace {

int deliver(void* context, void* data, std::size_t size) {
  auto* handler = static_cast<EbpfRingBuffer::ItemHandler*>(context);
  (*handler)({static_cast<const std::uint8_t*>(data), size});
  // Returning 0 lets libbpf continue with the next record, where a nonzero value would stop the
  // consume.
  return 0;
}

}  // namespace

Result<EbpfRingBuffer> EbpfRingBuffer::open(int map_fd, ItemHandler on_item) {
  // The reader gets its own close-on-exec fd, so it does not depend on whoever owns map_fd keeping
  // it open.
  int own_fd = fcntl(map_fd, F_DUPFD_CLOEXEC, 0);
  if (own_fd < 0) return std::unexpected(os_error("duplicate the ring buffer's fd", errno));
  auto handler = std::make_unique<ItemHandler>(std::move(on_item));
  ring_buffer* reader = ring_buffer__new(own_fd, deliver, handler.get(), nullptr);
  if (reader == nullptr) {
    int err = errno;
    // Nothing owns the duplicate yet, so it is closed here.
    close(own_fd);
    return std::unexpected(os_error("open the ring buffer", err));
  }
  return EbpfRingBuffer(reader, own_fd, std::move(handler));
}

EbpfRingBuffer::EbpfRingBuffer(EbpfRingBuffer&& other) noexcept
    : reader_(std::exchange(other.reader_, nullptr)),
      map_fd_(std::exchange(other.map_fd_, -1)),
      handler_(std::move(other.handler_)) {}

EbpfRingBuffer& EbpfRingBuffer::operator=(EbpfRingBuffer&& other) noexcept {
  if (this != &other) {
    // The reader and fd this object already holds are freed before it takes over the other's.
    release();
    reader_ = std::exchange(other.reader_, nullptr);
    map_fd_ = std::exchange(other.map_fd_, -1);
    handler_ = std::move(other.handler_);
  }
  return *this;
}

EbpfRingBuffer::~EbpfRingBuffer() {
  release();
}

void EbpfRingBuffer::release() {
  // The reader is freed before its fd is closed.
  if (reader_ != nullptr) ring_buffer__free(std::exchange(reader_, nullptr));
  if (map_fd_ >= 0) close(std::exchange(map_fd_, -1));
}

Result<std::size_t> EbpfRingBuffer::consume() {
  int count = ring_buffer__consume(reader_);
  // libbpf reports failure as a negated errno.
  if (count < 0) return std::unexpected(os_error("read the ring buffer", -count));
  return static_cast<std::size_t>(count);
}

}  // namespace mp
