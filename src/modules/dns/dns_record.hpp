#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mp {

// One captured DNS query or response.
struct DnsQueryRecord {
  // Capture time on the kernel's monotonic clock (nanoseconds since this boot). A record loaded
  // from the file may predate this boot and then reads negative; it orders and matches by this
  // value like any other.
  std::int64_t timestamp = 0;
  // The capture time as the record file gave it (nanoseconds since the Unix epoch). A record
  // captured in this run has none: its wall-clock time is worked out when it is shown or saved,
  // from the clocks as they read then, so a clock set after boot (NTP) still gives the right time.
  std::optional<std::uint64_t> stored_wall_ns;
  std::string domain;
  std::string query_type;
  std::string response_code;
  std::string source_ip;
  std::string destination_ip;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t transaction_id = 0;
  bool is_query = true;
  std::vector<std::string> response_ips;
  std::vector<std::string> response_records;
  std::optional<std::uint64_t> response_time_ms;
  std::string device_mac;
  std::string device_name;

  bool operator==(const DnsQueryRecord&) const = default;
};

// The stored DNS records in arrival order, oldest first, kept in blocks that copies share.
//
// A copy costs one pointer per block, not a copy of every record, so a reader (the query list,
// the statistics, a save) takes its copy under the store's lock in microseconds and does its
// work on the copy without the lock, while the drain goes on appending. The store changes a
// block that a copy still shares only after making the block its own (copy on write): a copy
// never sees a later change. Only the block being filled and the block of a query that a
// response answers can need that, so the drain copies at most one block per such change.
//
// Not itself thread-safe: the store's copy lives under the store's mutex, and each copy taken
// from it belongs to the thread that took it.
class DnsRecordList {
 public:
  // Records per block: a copy of the list costs size / kBlockRecords pointers, an unshared
  // block costs at most this many record copies.
  static constexpr std::size_t kBlockRecords = 256;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = DnsQueryRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = const DnsQueryRecord*;
    using reference = const DnsQueryRecord&;

    const_iterator() = default;
    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    reference operator[](difference_type n) const { return (*list_)[index_ + n]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++index_;
      return before;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      auto before = *this;
      --index_;
      return before;
    }
    const_iterator& operator+=(difference_type n) {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class DnsRecordList;
    const_iterator(const DnsRecordList* list, std::size_t index) : list_(list), index_(index) {}
    const DnsRecordList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = DnsQueryRecord;

  DnsRecordList() = default;
  DnsRecordList(std::initializer_list<DnsQueryRecord> records);
  // From the loader's list (and the tests' lists).
  DnsRecordList(std::deque<DnsQueryRecord> records);  // NOLINT(google-explicit-constructor)

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const DnsQueryRecord& operator[](std::size_t i) const {
    const std::size_t at = head_ + i;
    return blocks_[at / kBlockRecords]->records[at % kBlockRecords];
  }
  const DnsQueryRecord& front() const { return (*this)[0]; }
  const DnsQueryRecord& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  void push_back(DnsQueryRecord record);
  void pop_front();
  void clear();
  // The record at `i` for changing in place; a block that a copy still shares is made this
  // list's own first.
  DnsQueryRecord& mutable_at(std::size_t i);

  friend bool operator==(const DnsRecordList& a, const DnsRecordList& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  struct Block {
    std::vector<DnsQueryRecord> records;
  };
  // The block at `index`, made unshared.
  Block& own_block(std::size_t index);

  // Every block is full except the last; the first `head_` records of the first block have
  // left the list (they go with their block).
  std::deque<std::shared_ptr<Block>> blocks_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace mp
