#include "modules/dns/dns_record.hpp"

#include <atomic>

namespace mp {

DnsRecordList::DnsRecordList(std::initializer_list<DnsQueryRecord> records) {
  for (const auto& record : records) push_back(record);
}

DnsRecordList::DnsRecordList(std::deque<DnsQueryRecord> records) {
  for (auto& record : records) push_back(std::move(record));
}

DnsRecordList::Block& DnsRecordList::own_block(std::size_t index) {
  auto& block = blocks_[index];
  // Copies are only made from the list under the store's lock, so a count of one cannot grow
  // behind this check. The fence pairs with the release of the last copy that let go of the
  // block, so its reads are over before the block is written.
  if (block.use_count() > 1) {
    auto own = std::make_shared<Block>();
    own->records.reserve(kBlockRecords);
    own->records = block->records;
    block = std::move(own);
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *block;
}

void DnsRecordList::push_back(DnsQueryRecord record) {
  if (blocks_.empty() || blocks_.back()->records.size() == kBlockRecords) {
    blocks_.push_back(std::make_shared<Block>());
  }
  own_block(blocks_.size() - 1).records.push_back(std::move(record));
  ++size_;
}

void DnsRecordList::pop_front() {
  if (size_ == 0) return;
  --size_;
  if (size_ == 0) {
    clear();
    return;
  }
  if (++head_ == kBlockRecords) {
    blocks_.pop_front();
    head_ = 0;
  }
}

void DnsRecordList::clear() {
  blocks_.clear();
  head_ = 0;
  size_ = 0;
}

DnsQueryRecord& DnsRecordList::mutable_at(std::size_t i) {
  const std::size_t at = head_ + i;
  return own_block(at / kBlockRecords).records[at % kBlockRecords];
}

}  // namespace mp
