#include "engine/storage/byte_key_sorter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "engine/base/byte_order.h"
#include "engine/base/compare_bytes.h"
#include "engine/base/parallel.h"
#include "engine/storage/prefix_sort.h"

namespace engine {
namespace {

// A radix sort moves every pair once per varying byte; past this many a
// sort on the leading varying bytes moves less.
constexpr std::size_t kMostRadixPasses = 8;
// Fewer pairs than this are sorted on one thread, whatever the caller offers.
constexpr std::size_t kLeastOnTwoThreads = std::size_t{1} << 16;

// A pair's place in the sort by its leading varying bytes.
struct Slot {
  std::uint64_t high;
  std::uint64_t low;
  std::uint32_t position;
};

// Memory a held pair may need besides itself while it is sorted: room for
// it in the radix sort's second buffer, or its slot when more bytes may vary
// than the radix sort takes.
std::size_t SortRoom(std::size_t key_length, std::size_t stride) {
  return key_length > kMostRadixPasses ? std::max(stride, sizeof(Slot)) : stride;
}

// The positions of the key at which some pair differs from the first.
std::vector<std::size_t> VaryingPositions(const std::uint8_t* pairs, std::size_t n,
                                          std::size_t stride, std::size_t key_length) {
  // Four bytes at a time: the stride is a multiple of four.
  const std::size_t words = stride / 4;
  std::vector<std::uint32_t> first(words), differs(words, 0);
  std::memcpy(first.data(), pairs, stride);
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t* pair = pairs + i * stride;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint32_t word;
      std::memcpy(&word, pair + 4 * w, 4);
      differs[w] |= word ^ first[w];
    }
  }
  std::vector<std::uint8_t> bytes(stride);
  std::memcpy(bytes.data(), differs.data(), stride);
  std::vector<std::size_t> positions;
  for (std::size_t b = 0; b < key_length; ++b) {
    if (bytes[b] != 0) positions.push_back(b);
  }
  return positions;
}

// One pass of the radix sort: the pairs `from` to `to` by their byte at
// `position`, `next` holding where each byte value's pairs go next. A
// stride known when compiled copies without a call.
template <std::size_t kStride>
void Scatter(const std::uint8_t* from, std::uint8_t* to, std::size_t begin, std::size_t end,
             std::size_t stride, std::size_t position, std::array<std::size_t, 256>& next) {
  const std::size_t width = kStride != 0 ? kStride : stride;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t* pair = from + i * width;
    std::memcpy(to + next[pair[position]]++ * width, pair, width);
  }
}

// Scatters the pairs [begin, end) of `from`.
void ScatterPass(const std::uint8_t* from, std::uint8_t* to, std::size_t begin, std::size_t end,
                 std::size_t stride, std::size_t position, std::array<std::size_t, 256>& next) {
  switch (stride) {
    case 8: return Scatter<8>(from, to, begin, end, stride, position, next);
    case 12: return Scatter<12>(from, to, begin, end, stride, position, next);
    case 16: return Scatter<16>(from, to, begin, end, stride, position, next);
    case 20: return Scatter<20>(from, to, begin, end, stride, position, next);
    case 24: return Scatter<24>(from, to, begin, end, stride, position, next);
    case 28: return Scatter<28>(from, to, begin, end, stride, position, next);
    case 32: return Scatter<32>(from, to, begin, end, stride, position, next);
    default: return Scatter<0>(from, to, begin, end, stride, position, next);
  }
}

// Least significant varying byte first, each pass stable: pairs of equal
// keys keep the order they came in, which is their records' order. The
// sorted pairs end in `pairs`; `other` is the second buffer.
void RadixSort(std::uint8_t* pairs, std::uint8_t* other, std::size_t n, std::size_t stride,
               const std::vector<std::size_t>& positions) {
  std::vector<std::array<std::size_t, 256>> counts(positions.size());
  for (auto& count : counts) count.fill(0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* pair = pairs + i * stride;
    for (std::size_t p = 0; p < positions.size(); ++p) ++counts[p][pair[positions[p]]];
  }
  std::uint8_t* from = pairs;
  std::uint8_t* to = other;
  for (std::size_t p = positions.size(); p-- > 0;) {
    std::array<std::size_t, 256> next;
    std::size_t at = 0;
    for (std::size_t d = 0; d < 256; ++d) {
      next[d] = at;
      at += counts[p][d];
    }
    ScatterPass(from, to, 0, n, stride, positions[p], next);
    std::swap(from, to);
  }
  // An odd number of passes left them in the second buffer. Copying them
  // back keeps the buffers' roles, so that the second one goes back to the
  // pool whole for the next sort.
  if (from != pairs) std::memcpy(pairs, from, n * stride);
}

// The same on two threads, each pass shared by halves: each half's bytes
// are counted, then each half goes to its places, the first half's before
// the second's in every bucket, so that the passes stay stable.
void RadixSortOnTwoThreads(std::uint8_t* pairs, std::uint8_t* other, std::size_t n,
                           std::size_t stride, const std::vector<std::size_t>& positions) {
  const std::size_t bounds[3] = {0, n / 2, n};
  std::uint8_t* from = pairs;
  std::uint8_t* to = other;
  for (std::size_t p = positions.size(); p-- > 0;) {
    const std::size_t position = positions[p];
    std::array<std::array<std::size_t, 256>, 2> counts;
    ForEachOnThreads(2, 2, [&](std::size_t half) {
      counts[half].fill(0);
      for (std::size_t i = bounds[half]; i < bounds[half + 1]; ++i) {
        ++counts[half][from[i * stride + position]];
      }
    });
    std::array<std::array<std::size_t, 256>, 2> next;
    std::size_t at = 0;
    for (std::size_t d = 0; d < 256; ++d) {
      for (std::size_t half = 0; half < 2; ++half) {
        next[half][d] = at;
        at += counts[half][d];
      }
    }
    ForEachOnThreads(2, 2, [&](std::size_t half) {
      ScatterPass(from, to, bounds[half], bounds[half + 1], stride, position, next[half]);
    });
    std::swap(from, to);
  }
  if (from != pairs) std::memcpy(pairs, from, n * stride);
}

// Orders slots by the pairs' first sixteen varying bytes (the bytes at the
// positions where no pair differs cannot order them), then by the rest of
// the key, then by position; then moves the pairs into that order, in
// place along the permutation's cycles.
void SortBySlots(std::uint8_t* pairs, std::size_t n, std::size_t stride, std::size_t key_length,
                 std::size_t pair_length, const std::vector<std::size_t>& positions) {
  LargeVector<Slot> slots(n);
  const auto prefix = [&](const std::uint8_t* pair, std::size_t from) {
    std::uint64_t value = 0;
    for (std::size_t p = from; p < from + 8; ++p) {
      value = (value << 8) | (p < positions.size() ? pair[positions[p]] : 0);
    }
    return value;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* pair = pairs + i * stride;
    slots[i] = {prefix(pair, 0), prefix(pair, 8), static_cast<std::uint32_t>(i)};
  }
  const std::size_t rest = positions.size() > 16 ? positions[16] : key_length;
  SortByPrefix(slots.data(), n, 0, [=](const Slot& a, const Slot& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    if (rest < key_length) {
      const int c = CompareBytes(pairs + std::size_t{a.position} * stride + rest,
                                 pairs + std::size_t{b.position} * stride + rest, key_length - rest);
      if (c != 0) return c < 0;
    }
    return a.position < b.position;
  });
  // Slot i names the pair that belongs at i; a placed slot is marked by
  // naming itself.
  std::vector<std::uint8_t> held(stride);
  for (std::size_t start = 0; start < n; ++start) {
    if (slots[start].position == start) continue;
    std::memcpy(held.data(), pairs + start * stride, pair_length);
    std::size_t at = start;
    while (true) {
      const std::size_t from = slots[at].position;
      slots[at].position = static_cast<std::uint32_t>(at);
      if (from == start) {
        std::memcpy(pairs + at * stride, held.data(), pair_length);
        break;
      }
      std::memcpy(pairs + at * stride, pairs + from * stride, stride);
      at = from;
    }
  }
}

std::size_t StrideOf(std::size_t key_length) { return (key_length + 4 + 3) / 4 * 4; }

}  // namespace

std::size_t ByteKeySorter::BytesPerPair(std::size_t key_length) {
  return StrideOf(key_length) + SortRoom(key_length, StrideOf(key_length));
}

ByteKeySorter::ByteKeySorter(Env& env, std::string scratch_dir, std::size_t key_length,
                             std::uint64_t expected, std::size_t memory,
                             const EngineOptions& options, BufferPool* pool)
    : env_(env),
      scratch_dir_(std::move(scratch_dir)),
      key_length_(key_length),
      memory_(memory),
      options_(options),
      pool_(pool),
      pair_length_(key_length + 4),
      stride_(StrideOf(key_length)),
      run_pairs_(std::clamp<std::size_t>(memory / BytesPerPair(key_length), 1, 0xFFFFFFFFu)) {
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(expected, run_pairs_));
  capacity_ = std::max<std::size_t>(first, 1);
  largest_run_bytes_ = capacity_ * stride_;
  pairs_.Reserve(capacity_ * stride_);
}

ByteKeySorter::~ByteKeySorter() {
  if (pool_ != nullptr) pool_->Give(std::move(pairs_));
}

void ByteKeySorter::Grow() {
  const std::size_t capacity = std::min(run_pairs_, 2 * capacity_);
  largest_run_bytes_ = std::max(largest_run_bytes_, capacity * stride_);
  LargeBuffer grown;
  grown.Reserve(capacity * stride_);
  std::memcpy(grown.data(), pairs_.data(), held_ * stride_);
  pairs_.Swap(grown);
  capacity_ = capacity;
}

Status ByteKeySorter::Add(const std::uint8_t* key, std::uint32_t record) {
  if (held_ == run_pairs_) TS_RETURN_IF_ERROR(Spill());
  if (held_ == capacity_) Grow();
  std::uint8_t* pair = PairAt(held_);
  if (in_order_ && held_ > 0 && CompareBytes(key, PairAt(held_ - 1), key_length_) < 0) {
    in_order_ = false;
  }
  std::memcpy(pair, key, key_length_);
  PutBe32(pair + key_length_, record);
  std::memset(pair + pair_length_, 0, stride_ - pair_length_);
  ++held_;
  ++size_;
  return Status::Ok();
}

void ByteKeySorter::SortHeld(unsigned threads) {
  if (in_order_ || held_ < 2) return;
  const std::vector<std::size_t> positions =
      VaryingPositions(pairs_.data(), held_, stride_, key_length_);
  if (positions.size() > kMostRadixPasses) {
    SortBySlots(pairs_.data(), held_, stride_, key_length_, pair_length_, positions);
    return;
  }
  LargeBuffer other = pool_ != nullptr ? pool_->Take(held_ * stride_) : LargeBuffer();
  other.Reserve(held_ * stride_);
  if (threads > 1 && held_ >= kLeastOnTwoThreads) {
    RadixSortOnTwoThreads(pairs_.data(), other.data(), held_, stride_, positions);
  } else {
    RadixSort(pairs_.data(), other.data(), held_, stride_, positions);
  }
  if (pool_ != nullptr) pool_->Give(std::move(other));
}

// The run held goes to the scratch file pair by pair.
Status ByteKeySorter::Spill() {
  if (!runs_) {
    options_.Took(&PathsTaken::spilled_sort);
    const std::size_t size = pair_length_;
    runs_ = std::make_unique<SortRuns>(
        env_, scratch_dir_, size,
        [size](const std::uint8_t* a, const std::uint8_t* b) {
          return CompareBytes(a, b, size) < 0;
        },
        memory_);
  }
  SortHeld();
  for (std::size_t i = 0; i < held_; ++i) TS_RETURN_IF_ERROR(runs_->Append(PairAt(i)));
  TS_RETURN_IF_ERROR(runs_->EndRun());
  held_ = 0;
  in_order_ = true;
  return Status::Ok();
}

Status ByteKeySorter::Finish(unsigned threads) {
  if (!runs_) {
    SortHeld(threads);
    return Status::Ok();
  }
  if (held_ > 0) TS_RETURN_IF_ERROR(Spill());
  if (pool_ != nullptr) pool_->Give(std::move(pairs_));
  pairs_.Release();
  capacity_ = 0;
  return runs_->Rewind();
}

Result<bool> ByteKeySorter::Next(const std::uint8_t** key, std::uint32_t* record) {
  const std::uint8_t* pair = nullptr;
  if (runs_) {
    TS_ASSIGN_OR_RETURN(pair, runs_->Next());
    if (pair == nullptr) return false;
  } else {
    if (next_ == held_) return false;
    pair = PairAt(next_++);
  }
  *key = pair;
  *record = GetBe32(pair + key_length_);
  return true;
}

}  // namespace engine
