// Sorting the (key, record number) pairs of an index whose keys are
// fixed-width and ordered by their bytes, equal keys by record number, in
// bounded memory: while the pairs fit `memory` they are sorted in memory
// (a radix sort on each key's first 16 bytes); past that each full run is
// sorted and written to a scratch file in `scratch_dir` (SortRuns), and
// the runs are merged as the pairs are handed out.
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
  ByteKeySorter(Env& env, std::string scratch_dir, std::size_t key_length,
                std::uint64_t expected, std::size_t memory, const EngineOptions& options);
  ~ByteKeySorter();
  ByteKeySorter(const ByteKeySorter&) = delete;
  ByteKeySorter& operator=(const ByteKeySorter&) = delete;

  // REQUIRES: Finish not called yet; records added in ascending order.
  Status Add(const std::uint8_t* key, std::uint32_t record);
  // REQUIRES: called once, after the last Add, before Next.
  Status Finish();
  // The next pair in order: false after the last. `key` is valid until the
  // next call.
  Result<bool> Next(const std::uint8_t** key, std::uint32_t* record);

  std::uint64_t Size() const { return size_; }
  std::size_t KeyLength() const { return key_length_; }

 private:
  struct Slot {
    std::uint64_t high;
    std::uint64_t low;
    std::uint32_t position;
    std::uint32_t record;
  };
  void SortHeld();
  Status Spill();

  Env& env_;
  std::string scratch_dir_;
  std::size_t key_length_;
  std::size_t memory_;
  const EngineOptions& options_;
  std::size_t run_pairs_;
  LargeVector<std::uint8_t> keys_;
  LargeVector<Slot> order_;
  std::size_t next_ = 0;
  std::uint64_t size_ = 0;
  std::unique_ptr<SortRuns> runs_;
  std::vector<std::uint8_t> spilled_;  // a pair as the scratch file holds it
};

}  // namespace engine
