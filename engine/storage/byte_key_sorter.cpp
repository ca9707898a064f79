#include "engine/storage/byte_key_sorter.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/base/compare_bytes.h"
#include "engine/storage/prefix_sort.h"

namespace engine {

ByteKeySorter::ByteKeySorter(Env& env, std::string scratch_dir, std::size_t key_length,
                             std::uint64_t expected, std::size_t memory,
                             const EngineOptions& options)
    : env_(env),
      scratch_dir_(std::move(scratch_dir)),
      key_length_(key_length),
      memory_(memory),
      options_(options),
      run_pairs_(std::clamp<std::size_t>(memory / (key_length + sizeof(Slot)), 1, 0xFFFFFFFFu)),
      spilled_(key_length + 4) {
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(expected, run_pairs_));
  keys_.reserve(first * key_length_);
  order_.reserve(first);
}

ByteKeySorter::~ByteKeySorter() = default;

Status ByteKeySorter::Add(const std::uint8_t* key, std::uint32_t record) {
  if (order_.size() == run_pairs_) TS_RETURN_IF_ERROR(Spill());
  const std::size_t at = keys_.size();
  keys_.resize(at + key_length_);
  std::memcpy(keys_.data() + at, key, key_length_);
  order_.push_back({PrefixAt(key, 0, key_length_), PrefixAt(key, 8, key_length_),
                    static_cast<std::uint32_t>(order_.size()), record});
  ++size_;
  return Status::Ok();
}

void ByteKeySorter::SortHeld() {
  const std::uint8_t* keys = keys_.data();
  const std::size_t width = key_length_;
  // Pairs come in record order, so the position breaks ties by record.
  SortByPrefix(order_.data(), order_.size(), 0, [=](const Slot& a, const Slot& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    if (width > 16) {
      const int c = CompareBytes(keys + std::size_t{a.position} * width + 16,
                                 keys + std::size_t{b.position} * width + 16, width - 16);
      if (c != 0) return c < 0;
    }
    return a.position < b.position;
  });
}

// The run held goes to the scratch file as the key and the record number,
// big-endian, so that the bytes of a pair order it whole.
Status ByteKeySorter::Spill() {
  if (!runs_) {
    options_.Took(&PathsTaken::spilled_sort);
    const std::size_t size = key_length_ + 4;
    runs_ = std::make_unique<SortRuns>(
        env_, scratch_dir_, size,
        [size](const std::uint8_t* a, const std::uint8_t* b) {
          return CompareBytes(a, b, size) < 0;
        },
        memory_);
  }
  SortHeld();
  for (const Slot& slot : order_) {
    std::memcpy(spilled_.data(), keys_.data() + std::size_t{slot.position} * key_length_,
                key_length_);
    PutBe32(spilled_.data() + key_length_, slot.record);
    TS_RETURN_IF_ERROR(runs_->Append(spilled_.data()));
  }
  TS_RETURN_IF_ERROR(runs_->EndRun());
  keys_.clear();
  order_.clear();
  return Status::Ok();
}

Status ByteKeySorter::Finish() {
  if (!runs_) {
    SortHeld();
    return Status::Ok();
  }
  if (!order_.empty()) TS_RETURN_IF_ERROR(Spill());
  LargeVector<std::uint8_t>().swap(keys_);
  LargeVector<Slot>().swap(order_);
  return runs_->Rewind();
}

Result<bool> ByteKeySorter::Next(const std::uint8_t** key, std::uint32_t* record) {
  if (runs_) {
    TS_ASSIGN_OR_RETURN(const std::uint8_t* pair, runs_->Next());
    if (pair == nullptr) return false;
    *key = pair;
    *record = GetBe32(pair + key_length_);
    return true;
  }
  if (next_ == order_.size()) return false;
  constexpr std::size_t kAhead = 16;
  if (next_ + kAhead < order_.size()) {
    __builtin_prefetch(keys_.data() + std::size_t{order_[next_ + kAhead].position} * key_length_);
  }
  const Slot& slot = order_[next_++];
  *key = keys_.data() + std::size_t{slot.position} * key_length_;
  *record = slot.record;
  return true;
}

}  // namespace engine
