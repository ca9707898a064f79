// Rebuilds a FoxPro compact index file, a .CDX or a compact .IDX, from a
// table's records: every tag, in its order, with its header, options and
// expressions kept. Each tag's keys are sorted in bounded memory
// (ByteKeySorter) as the records come; the file is then written tag by
// tag, the next tag sorted on another thread while one is written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"
#include "engine/core/engine_options.h"

namespace engine::xbase {

class CompactRebuild {
 public:
  ~CompactRebuild();
  CompactRebuild(CompactRebuild&&) noexcept;

  // Reads the index at `path` (an .IDX by its extension, else a .CDX) and
  // binds every tag to the table. Refuses, naming the file and the tag, a
  // tag whose keys this engine cannot make as FoxPro does (kNotSupported),
  // an old uncompressed .IDX (kNotSupported), and a tag whose entries keep
  // an order other than the bytes' (kUnsupportedSortOrder); a file that
  // cannot be read is kCorruptIndex. `expected_records` sizes the sorts.
  // Nothing is written.
  static Result<CompactRebuild> Plan(Env& env, const std::string& path,
                                     const TableDescription& description,
                                     std::uint64_t expected_records, const EngineOptions& options);

  // The keys of one record, numbered `record` in the table being written.
  // REQUIRES: records added in ascending order.
  Status Add(std::uint32_t record, std::span<const std::uint8_t> bytes);

  // Writes the new file into `out` from offset 0. A candidate tag that two
  // records key alike is refused.
  Status Finish(File& out, std::uint32_t highest_record);

  const std::string& Path() const;
  // "TAG1, TAG2" for a note.
  std::string TagNames() const;

 private:
  struct State;
  explicit CompactRebuild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace engine::xbase
