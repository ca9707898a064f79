// Rebuilds a FoxPro table's structural .CDX: every tag, in its order, from
// the records, with its header, options and expressions kept.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"

namespace engine::foxpro {

class CdxRebuild {
 public:
  ~CdxRebuild();
  CdxRebuild(CdxRebuild&&) noexcept;

  // Reads the .CDX at `path` and binds every tag to the table. Refuses,
  // naming the file and the tag, a tag whose keys this engine cannot make
  // as FoxPro does (kNotSupported), and one whose entries keep an order other
  // than the bytes' (kUnsupportedSortOrder); a file that cannot be read is
  // kCorruptIndex. Nothing is written.
  static Result<CdxRebuild> Plan(Env& env, const std::string& path,
                                 const TableDescription& description);

  // The keys of one record, numbered `record` in the table being written.
  Status Add(std::uint32_t record, std::span<const std::uint8_t> bytes);

  // The new file. A candidate tag that two records key alike is refused.
  Result<std::vector<std::uint8_t>> Finish(std::uint32_t highest_record);

  const std::string& Path() const;
  // "TAG1, TAG2" for a note.
  std::string TagNames() const;

 private:
  struct State;
  explicit CdxRebuild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace engine::foxpro
