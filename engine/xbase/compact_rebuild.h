// Rebuilds a FoxPro index file, a .CDX, a compact .IDX or FoxBASE's old
// uncompressed .IDX, from a table's records: every tag, in its order, with
// its header, options and expressions kept. Each tag's keys go to a sort in
// bounded memory (ByteKeySorter) as the records come; the tags are then
// sorted one after another on another thread while the file is written tag
// by tag, each as soon as it is sorted.
#pragma once

#include <cstdint>
#include <utility>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"
#include "engine/core/engine_options.h"
#include "engine/storage/early_sync.h"

namespace engine::xbase {

class CompactRebuild {
 public:
  ~CompactRebuild();
  CompactRebuild(CompactRebuild&&) noexcept;

  // Reads the index at `path` (an .IDX by its extension, else a .CDX) and
  // binds every tag to the table. Refuses, naming the file and the tag, a
  // tag whose keys this engine cannot make as FoxPro does (kNotSupported),
  // and a tag whose entries keep
  // an order other than the bytes' (kUnsupportedSortOrder); a file that
  // cannot be read is kCorruptIndex. `expected_records` sizes the sorts.
  // Nothing is written.
  static Result<CompactRebuild> Plan(Env& env, const std::string& path,
                                     const TableDescription& description,
                                     std::uint64_t expected_records, const EngineOptions& options);

  // The keys of one record, numbered `record` in the table being written.
  // REQUIRES: records added in ascending order.
  Status Add(std::uint32_t record, std::span<const std::uint8_t> bytes);
  // The same for one tag alone; tags may be keyed on different threads.
  Status AddTo(std::size_t tag, std::uint32_t record, std::span<const std::uint8_t> bytes);
  std::size_t TagCount() const;

  // Writes the new file into `out` from offset 0. A candidate tag that two
  // records key alike is refused. `behind`, when given, syncs the file
  // behind the writing.
  Status Finish(File& out, std::uint32_t highest_record, EarlySync* behind = nullptr);

  const std::string& Path() const;
  // "TAG1, TAG2" for a note.
  std::string TagNames() const;

 private:
  struct State;
  explicit CompactRebuild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Hands records to the rebuilds of a table's compact indexes. With more
// than one thread in the options, the records are gathered in batches and
// each tag keys a batch as one job, a tag's jobs in the order of the
// batches: another thread takes the jobs as they come, and the caller takes
// some too whenever the batches waiting pass a few, so that keying never
// holds back the reading and writing for long.
class CompactKeyFeed {
 public:
  CompactKeyFeed(std::vector<CompactRebuild>& indexes, std::size_t record_length,
                 const EngineOptions& options);
  ~CompactKeyFeed();
  CompactKeyFeed(const CompactKeyFeed&) = delete;
  CompactKeyFeed& operator=(const CompactKeyFeed&) = delete;

  // REQUIRES: records in ascending order; Finish not called yet.
  Status Add(std::uint32_t record, const std::uint8_t* bytes);
  // Keys what is left; the first failure of any job.
  Status Finish();

 private:
  struct Shared;
  Status Submit();

  std::vector<CompactRebuild>& indexes_;
  std::size_t record_length_;
  std::unique_ptr<Shared> shared_;  // null on one thread
};

}  // namespace engine::xbase
