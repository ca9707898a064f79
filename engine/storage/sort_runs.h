// Sorting more fixed-size records than memory allows: sorted runs kept in
// a scratch file and merged back into one ordered sequence. The index
// rebuilds of both drivers use it once the keys of one index pass the
// memory a sort may hold (EngineOptions::sort_memory), so that their memory stays the
// same however large the table.
//
// The scratch file is made in a directory the caller names (the table's,
// on the file system the rebuilt files go to), exclusively and under a
// hidden name, and is removed from the directory as soon as it is open: it
// lives as long as the SortRuns object and leaves nothing behind whatever
// happens to the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine {

class SortRuns {
 public:
  // True when record `a` sorts before record `b`: a strict weak order.
  using Less = std::function<bool(const std::uint8_t* a, const std::uint8_t* b)>;

  // Records of `record_size` bytes (at least 1); `memory` bounds the
  // buffers of the writes and of the merge. Nothing is made on disk until
  // the first Append.
  SortRuns(Env& env, std::string dir, std::size_t record_size, Less less, std::size_t memory);
  ~SortRuns();
  SortRuns(const SortRuns&) = delete;
  SortRuns& operator=(const SortRuns&) = delete;

  // Appends a record to the run being written. REQUIRES: the records of a
  // run come in order; Rewind not called yet.
  Status Append(const std::uint8_t* record);
  // Ends the run being written; an empty run is dropped.
  Status EndRun();

  std::size_t Runs() const { return runs_.size(); }
  std::uint64_t Records() const { return records_; }

  // Starts handing out the records of every run as one ordered sequence;
  // records equal in order come in the order of their runs. Called again,
  // it starts over. When there are more runs than the memory lets one
  // merge read at once, they are first merged in groups into longer runs
  // at the end of the scratch file. REQUIRES: the last run ended.
  Status Rewind();
  // The next record of the sequence, valid until the next call; nullptr
  // after the last. REQUIRES: Rewind called.
  Result<const std::uint8_t*> Next();

 private:
  struct Run {
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
  };
  struct Reader;

  Status Flush();
  // Merges `runs` into one run appended to the file.
  Result<Run> MergeInto(const std::vector<Run>& runs);
  Status StartMerge(const std::vector<Run>& runs);
  // Moves to the reader's next record; Fill loads its next records.
  Status Advance(Reader& reader);
  Status Fill(Reader& reader);
  bool ReaderAfter(std::size_t a, std::size_t b) const;

  Env& env_;
  std::string dir_;
  std::size_t record_size_;
  Less less_;
  std::size_t read_buffer_records_;
  std::size_t fan_in_;
  std::unique_ptr<File> file_;
  std::uint64_t end_ = 0;  // bytes in the file, buffered ones included
  std::vector<std::uint8_t> write_buffer_;
  std::size_t write_buffer_bytes_;
  std::uint64_t flushed_ = 0;
  Run open_;
  std::vector<Run> runs_;
  std::uint64_t records_ = 0;
  std::vector<Reader> readers_;
  std::vector<std::size_t> heap_;  // readers with records left, the next to hand out first
  bool handed_out_ = false;        // the heap's top was handed out by the last Next
};

// Sorts fixed-size records in memory while they fit `memory` bytes (with
// 4 bytes of bookkeeping each), and past that through SortRuns in a
// scratch file in `dir`. Equal records come out in the order they went in.
class RecordSorter {
 public:
  RecordSorter(Env& env, std::string dir, std::size_t record_size, SortRuns::Less less,
               std::size_t memory);

  // Makes room for about `records` records (at most what the memory holds),
  // so that the buffer does not grow past the memory by doubling.
  void Reserve(std::uint64_t records);
  // REQUIRES: Finish not called yet.
  Status Add(const std::uint8_t* record);
  // REQUIRES: called once, after the last Add, before Next.
  Status Finish();
  // The next record in order, valid until the next call; nullptr after the
  // last.
  Result<const std::uint8_t*> Next();
  // Whether the records went through a scratch file.
  bool Spilled() const { return runs_ != nullptr; }

 private:
  Status Spill();
  void SortHeld();

  Env& env_;
  std::string dir_;
  std::size_t record_size_;
  SortRuns::Less less_;
  std::size_t memory_;
  std::size_t run_records_;
  std::vector<std::uint8_t> held_;
  std::vector<std::uint32_t> order_;  // positions in held_, sorted by Finish or Spill
  std::size_t next_ = 0;
  std::unique_ptr<SortRuns> runs_;
};

// Where an operation that changes no file sorts what does not fit memory:
// `table_dir` when this process may write there, else the temporary
// directory ($TMPDIR, or /tmp).
std::string ScratchDirForReading(Env& env, const std::string& table_dir);

}  // namespace engine
