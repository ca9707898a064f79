/*
 * Rebuilds an index file in memory from the records of its table. Plan reads the existing file,
 * binds its tags to the table's fields and refuses what could not be reproduced. Add then takes
 * the records one at a time and collects their keys per tag, and Finish sorts the keys, applies
 * the uniqueness rules and returns the bytes of the new file. The file itself is opened for
 * reading only, so writing the result is left to the caller.
 */
#include "engine/foxpro/fox_index.h"

#include <algorithm>
#include <utility>

#include "engine/xbase/compact_index.h"
#include "engine/xbase/compact_writer.h"
#include "engine/xbase/fox_keys.h"

namespace engine::foxpro {

// `names`, `keys`, `options` and `tags` run in parallel: position i is the same tag in all of
// them, in the order in which the index was read. Plan extends them together, and Add and Finish
// rely on equal sizes.
struct CdxRebuild::State {
  std::string path;
  std::vector<std::uint8_t> file_header;
  std::vector<std::string> names;
  std::vector<xbase::TagKeys> keys;
  std::vector<std::uint8_t> options;
  std::vector<xbase::TagEntries> tags;
};

CdxRebuild::CdxRebuild(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here and not in the header, because destroying the unique_ptr needs the complete State.
CdxRebuild::~CdxRebuild() = default;
CdxRebuild::CdxRebuild(CdxRebuild&&) noexcept = default;

const std::string& CdxRebuild::Path() const { return state_->path; }

std::string CdxRebuild::TagNames() const {
  std::string text;
  for (const std::string& name : state_->names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

Result<CdxRebuild> CdxRebuild::Plan(Env& env, const std::string& path,
                                    const TableDescription& description) {
  auto state = std::make_unique<State>();
  state->path = path;
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  TS_ASSIGN_OR_RETURN(const xbase::CompactIndex index, xbase::ReadCompactIndex(*file, path, true));
  // The old file header is kept because Finish hands it to BuildCdx for the new file.
  state->file_header.resize(xbase::kCompactHeaderSize);
  TS_RETURN_IF_ERROR(ReadExactly(*file, 0, state->file_header.data(), xbase::kCompactHeaderSize,
                                 "index header"));
  for (const xbase::CompactTag& tag : index.tags) {
    // A tag that cannot be bound ends the plan before any record has been processed.
    TS_ASSIGN_OR_RETURN(xbase::TagKeys keys, xbase::BindTag(tag, description, path));
    // The tag's own entries must keep the byte order that its collation
    // says, or rebuilding it would change the order its users read. A tree
    // too damaged to walk shows no order to keep: the rebuild mends it.
    if (!tag.descending) {
      std::string previous;
      std::uint32_t previous_record = 0;
      std::uint64_t at = 0;
      const Status walked = xbase::WalkCompactTag(
          *file, path, tag, keys.trailing_fill,
          [&](const std::string& key, std::uint32_t record) -> Status {
            ++at;
            // Equal keys must come in ascending record order, the order that the sort in Finish
            // produces. Key "AB" for record 7 after "AB" for record 9 is therefore refused.
            // std::string compares its characters as unsigned bytes, so values above 0x7F sort
            // last. The first entry has no predecessor and is skipped.
            if (at > 1 && (key < previous || (key == previous && record < previous_record))) {
              return Status::Error(
                  kUnsupportedSortOrder,
                  path + ": tag " + tag.name + " holds its entries in an order other than the "
                  "byte order of its MACHINE collation (entry " + std::to_string(at) +
                  ", record " + std::to_string(record) + "); rebuilding it would change that "
                  "order, and nothing was changed");
            }
            previous = key;
            previous_record = record;
            return Status::Ok();
          });
      // Only kCorruptIndex is passed over here. A refusal over the order, or a failed read, ends
      // the plan.
      if (!walked.IsOk() && walked.Code() != kCorruptIndex) return walked;
    }
    xbase::TagEntries entries;
    entries.header.resize(xbase::kCompactHeaderSize);
    TS_RETURN_IF_ERROR(ReadExactly(*file, tag.header_offset, entries.header.data(),
                                   entries.header.size(), "tag header"));
    entries.key_length = tag.key_length;
    // Must be copied before `keys` is moved into the state below.
    entries.trailing_fill = keys.trailing_fill;
    state->names.push_back(tag.name);
    state->keys.push_back(std::move(keys));
    state->options.push_back(tag.options);
    state->tags.push_back(std::move(entries));
  }
  return CdxRebuild(std::move(state));
}

// Records may come in any order, since Finish sorts. After a failure the tags before the failing
// one already hold this record's key, so the rebuild should be abandoned.
Status CdxRebuild::Add(std::uint32_t record, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < state_->keys.size(); ++i) {
    auto key = xbase::KeyOf(state_->keys[i], bytes);
    if (!key.IsOk()) {
      return Status::Error(kNotSupported, state_->path + ": tag " + state_->names[i] +
                                              ", record " + std::to_string(record) + ": " +
                                              key.status().Message() + "; nothing was changed");
    }
    // A record may yield no key for a tag; it then gets no entry there, while the other tags still
    // take theirs.
    if (key.Value()) state_->tags[i].entries.emplace_back(std::move(*key.Value()), record);
  }
  return Status::Ok();
}

Result<std::vector<std::uint8_t>> CdxRebuild::Finish(std::uint32_t highest_record) {
  for (std::size_t i = 0; i < state_->tags.size(); ++i) {
    auto& entries = state_->tags[i].entries;
    // Orders by key and then by record number, which puts equal keys side by side for the searches
    // below, lowest record first.
    std::stable_sort(entries.begin(), entries.end());
    const std::uint8_t options = state_->options[i];
    // A tag with neither option keeps its repeated keys.
    if (!(options & (xbase::kCompactOptionUnique | xbase::kCompactOptionCandidate))) continue;
    const auto same_key = [](const auto& a, const auto& b) { return a.first == b.first; };
    const auto twice = std::adjacent_find(entries.begin(), entries.end(), same_key);
    if (twice == entries.end()) continue;
    // Tested before the unique rule, so a tag with both options is refused and not thinned out. If
    // records 4 and 9 share a key, the message names 4 and 9.
    if (options & xbase::kCompactOptionCandidate) {
      return Status::Error(kNotSupported,
                           state_->path + ": candidate tag " + state_->names[i] + ": records " +
                               std::to_string(twice->second) + " and " +
                               std::to_string((twice + 1)->second) +
                               " have the same key, which a candidate key forbids; nothing was "
                               "changed");
    }
    // A unique tag keeps the first record of each key.
    entries.erase(std::unique(entries.begin(), entries.end(), same_key), entries.end());
  }
  return xbase::BuildCdx(state_->file_header, state_->names, state_->tags, highest_record);
}

}  // namespace engine::foxpro
