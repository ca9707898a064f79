/*
 * Rebuilds FoxPro index files in two steps. PlanFoxProIndexes turns the structural .CDX and the
 * adopted .IDX and .CDX files into plans before any new file is staged, so an unreadable index
 * stops the work early. StageFoxProIndexes then reads the records once, feeding the keys of all
 * plans together, and stages one new file per plan. The plans carry the state between the steps,
 * so the vector from the first goes to the second.
 */
#include "engine/dbase/fox_indexes.h"

#include "engine/xbase/record_stream.h"

namespace engine::dbase {

Result<std::vector<xbase::CompactRebuild>> PlanFoxProIndexes(Env& env,
                                                            const TableDescription& description,
                                                            const Family& family,
                                                            const EngineOptions& options) {
  std::vector<std::string> paths;
  // Without the header's index flag, a structural .CDX is not added here.
  if (description.has_production_index && family.structural_cdx) {
    paths.push_back(*family.structural_cdx);
  }
  for (const auto dialect : {NearbyIndex::Dialect::kIdx, NearbyIndex::Dialect::kCdx}) {
    for (const std::string& path : family.Adopted(dialect)) paths.push_back(path);
  }
  std::vector<xbase::CompactRebuild> plans;
  for (const std::string& path : paths) {
    auto plan = xbase::CompactRebuild::Plan(env, path, description, description.record_count,
                                            options);
    if (!plan.IsOk()) {
      const Status& status = plan.status();
      // Other failures go back unchanged.
      if (status.Code() == kCorruptIndex) {
        return Status::Error(kCorruptIndex, status.Detail() +
                                                "; FoxPro's index cannot be read, and nothing "
                                                "was changed");
      }
      return status;
    }
    plans.push_back(std::move(plan).Value());
  }
  return plans;
}

Status StageFoxProIndexes(File& data, const TableDescription& description,
                          std::vector<xbase::CompactRebuild>& indexes, FamilyCommit& commit,
                          const EngineOptions& options) {
  if (indexes.empty()) return Status::Ok();
  xbase::CompactKeyFeed keys(indexes, description.record_length, options);
  // The count in `description` bounds this pass, so it must match `data`: after a pack that keeps
  // 7 of 10 records, PackTable passes a copy that says 7.
  TS_RETURN_IF_ERROR(xbase::ForEachRecord(
      data, description, xbase::RecordScope::kCounted,
      [&](std::uint64_t number, std::uint8_t* record) {
        if (EngineOptions::ReportsAt(number)) {
          options.Report(ProgressStep::kReadingRecords, number, description.record_count);
        }
        return keys.Add(static_cast<std::uint32_t>(number), record);
      }));
  // Comes before the first Stage call, so a failure here leaves none of these indexes staged.
  TS_RETURN_IF_ERROR(keys.Finish());
  for (xbase::CompactRebuild& index : indexes) {
    TS_ASSIGN_OR_RETURN(File* file, commit.Stage(index.Path()));
    TS_RETURN_IF_ERROR(index.Finish(*file, static_cast<std::uint32_t>(description.record_count)));
  }
  return Status::Ok();
}

}  // namespace engine::dbase
