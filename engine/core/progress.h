// What a long operation on one table tells as it goes, for a progress line:
// the step it is at and how far along that step is. The engine calls the
// listener that EngineOptions::progress names, from any of the operation's
// threads, every few thousand records or at each file or index.
#pragma once

#include <cstdint>

namespace engine {

enum class ProgressStep {
  kReadingRecords,  // the table's records read to key or check them
  kSortingKeys,     // an index's keys sorted
  kWritingTable,    // the new table (and memo file) written
  kWritingIndex,    // an index file written
  kCommitting,      // the new files put in place
  kCopying,         // the files of a backup copied
};

class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  // `done` of `total` units of `step` (records, indexes, files); total 0
  // when it is not known.
  virtual void Progress(ProgressStep step, std::uint64_t done, std::uint64_t total) = 0;
};

}  // namespace engine
