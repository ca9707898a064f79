#include "engine/dbase/index_rebuild.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/base/byte_order.h"
#include "engine/base/names.h"
#include "engine/core/key_evidence.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/index_plan.h"
#include "engine/dbase/nearby_indexes.h"
#include "engine/storage/early_sync.h"
#include "engine/xbase/compact_check.h"

namespace engine::dbase {

Status SortIndexKeys(File& data, const TableDescription& description, const CharacterKeys& order,
                     const KeyFormat& format, const std::string& expression,
                     const std::string& filter, KeySorter& keys) {
  TS_ASSIGN_OR_RETURN(const PreparedIndex index,
                      Prepare(expression, expression, filter, format, description, order));
  return SortKeys(data, description, index, nullptr, keys);
}


namespace {

// Stages every index of `family` rebuilt, the .MDX's tags first, then the
// .NDX files; with a `feed`, while `produce` writes the records.
Status StageIndexes(Env& env, File& data, const TableDescription& description,
                    const Family& family, const CharacterKeys& order, FamilyCommit& commit,
                    RecordFeed* feed, const std::function<Status()>& produce,
                    const EngineOptions& options) {
  TS_ASSIGN_OR_RETURN(const IndexPlan plan, PlanIndexes(env, description, family, order));
  std::vector<const PreparedIndex*> indexes;
  for (const PreparedIndex& index : plan.indexes) indexes.push_back(&index);
  // One .MDX is written at a time, tag by tag.
  std::optional<MdxWriter> mdx;
  File* mdx_out = nullptr;
  const auto start_mdx = [&](const MdxFile& file) -> Status {
    TS_ASSIGN_OR_RETURN(mdx_out, commit.Stage(file.path));
    mdx.emplace(*mdx_out, file);
    return Status::Ok();
  };
  // The trees written so far go to the disk while the next are sorted,
  // once they are large.
  EarlySync early_sync(options);
  TS_RETURN_IF_ERROR(SortEachInOrder(
      env, data, description, indexes, DirName(family.dbf), feed, produce,
      [&](std::size_t i, KeySorter& keys) -> Status {
        const PreparedIndex& index = *indexes[i];
        if (index.ntx >= 0) {
          const NtxFile& ntx = plan.ntx[index.ntx];
          TS_ASSIGN_OR_RETURN(File* out, commit.Stage(ntx.path));
          return WriteNtx(*out, ntx, keys);
        }
        if (index.ndx >= 0) {
          const NdxFile& ndx = plan.ndx[index.ndx];
          TS_ASSIGN_OR_RETURN(File* out, commit.Stage(ndx.path));
          return WriteNdx(*out, ndx, keys);
        }
        const MdxFile& file = plan.mdx[index.mdx];
        if (index.tag == 0) TS_RETURN_IF_ERROR(start_mdx(file));
        TS_RETURN_IF_ERROR(mdx->AddTag(keys));
        if (index.tag + 1 < file.tags.size()) {
          const auto size = mdx_out->Size();
          if (size.IsOk() && early_sync.Large(size.Value())) early_sync.Start({mdx_out});
          return Status::Ok();
        }
        TS_RETURN_IF_ERROR(early_sync.Wait());
        return mdx->Finish(Today());
      },
      options));
  for (const MdxFile& file : plan.mdx) {
    if (!file.tags.empty()) continue;  // an index without tags
    TS_RETURN_IF_ERROR(start_mdx(file));
    TS_RETURN_IF_ERROR(mdx->Finish(Today()));
  }
  return early_sync.Wait();
}

}  // namespace

Status StageRebuiltIndexes(Env& env, File& data, const TableDescription& description,
                           const Family& family, const CharacterKeys& order, FamilyCommit& commit,
                           const EngineOptions& options) {
  return StageIndexes(env, data, description, family, order, commit, nullptr, nullptr, options);
}

Status StageIndexesWhileWriting(Env& env, File& data, const TableDescription& description,
                                const Family& family, const CharacterKeys& order,
                                FamilyCommit& commit, RecordFeed& feed,
                                const std::function<Status()>& write_records,
                                const EngineOptions& options) {
  return StageIndexes(
      env, data, description, family, order, commit, &feed,
      [&] {
        Status status = write_records();
        feed.End(status);
        return status;
      },
      options);
}


}  // namespace engine::dbase
