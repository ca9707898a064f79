// Sorting the (key, record number) pairs of an index whose keys are
// fixed-width and ordered by their bytes, equal keys by record number, in
// bounded memory. The pairs are held as the key followed by the record
// number, big-endian, so that a pair's bytes order it whole. While they fit
// `memory` they are sorted in memory: not at all when they came in order, by
// a radix sort on the key bytes that vary when those are few, else by their
// first varying bytes and a comparison; past that each full run is sorted
// and written to a scratch file in `scratch_dir` (SortRuns), and the runs
// are merged as the pairs are handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/engine_options.h"
#include "engine/storage/large_buffer.h"
#include "engine/storage/sort_runs.h"

namespace engine {

class ByteKeySorter {
 public:
  // `expected`: about how many pairs will come, to size the first run.
  // `pool`, when given, lends the sort its second buffer and takes back
  // what the sorter has done with; it must outlive the sorter.
  ByteKeySorter(Env& env, std::string scratch_dir, std::size_t key_length,
                std::uint64_t expected, std::size_t memory, const EngineOptions& options,
                BufferPool* pool = nullptr);
  ~ByteKeySorter();
  ByteKeySorter(const ByteKeySorter&) = delete;
  ByteKeySorter& operator=(const ByteKeySorter&) = delete;

  // REQUIRES: Finish not called yet; records added in ascending order.
  Status Add(const std::uint8_t* key, std::uint32_t record);
  // REQUIRES: called once, after the last Add, before Next. With `threads`
  // 2 a large sort held in memory is shared with another thread.
  Status Finish(unsigned threads = 1);
  // The next pair in order: false after the last. `key` is valid until the
  // next call.
  Result<bool> Next(const std::uint8_t** key, std::uint32_t* record);

  // The memory one held pair of a key of `key_length` bytes takes,
  // sorting included.
  static std::size_t BytesPerPair(std::size_t key_length);

  // The bytes of the largest run this sorter will hold and sort.
  std::size_t LargestRunBytes() const { return largest_run_bytes_; }

  std::uint64_t Size() const { return size_; }
  std::size_t KeyLength() const { return key_length_; }

 private:
  std::uint8_t* PairAt(std::size_t i) const { return pairs_.data() + i * stride_; }
  void Grow();
  void SortHeld(unsigned threads = 1);
  Status Spill();

  Env& env_;
  std::string scratch_dir_;
  std::size_t key_length_;
  std::size_t memory_;
  const EngineOptions& options_;
  BufferPool* pool_;
  std::size_t pair_length_;  // the key and the record number
  std::size_t stride_;       // a held pair with its padding to 4 bytes
  std::size_t run_pairs_;
  std::size_t largest_run_bytes_;
  LargeBuffer pairs_;
  std::size_t capacity_ = 0;  // pairs
  std::size_t held_ = 0;
  bool in_order_ = true;  // the pairs held came in key order
  std::size_t next_ = 0;
  std::uint64_t size_ = 0;
  std::unique_ptr<SortRuns> runs_;
};

}  // namespace engine
