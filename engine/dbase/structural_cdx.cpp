#include "engine/dbase/structural_cdx.h"

#include <span>

#include "engine/xbase/record_stream.h"

namespace engine::dbase {

Result<std::optional<xbase::CompactRebuild>> PlanStructuralCdx(Env& env,
                                                               const TableDescription& description,
                                                               const Family& family,
                                                               const EngineOptions& options) {
  if (!description.has_production_index || !family.structural_cdx) {
    return std::optional<xbase::CompactRebuild>();
  }
  auto plan = xbase::CompactRebuild::Plan(env, *family.structural_cdx, description,
                                          description.record_count, options);
  if (!plan.IsOk()) {
    const Status& status = plan.status();
    if (status.Code() == kCorruptIndex) {
      return Status::Error(kCorruptIndex, status.Detail() +
                                              "; FoxPro's structural index cannot be read, and "
                                              "nothing was changed");
    }
    return status;
  }
  return std::optional<xbase::CompactRebuild>(std::move(plan).Value());
}

Status StageStructuralCdx(File& data, const TableDescription& description,
                          xbase::CompactRebuild& index, FamilyCommit& commit) {
  TS_RETURN_IF_ERROR(xbase::ForEachRecord(
      data, description, xbase::RecordScope::kCounted,
      [&](std::uint64_t number, std::uint8_t* record) {
        return index.Add(static_cast<std::uint32_t>(number),
                         std::span<const std::uint8_t>(record, description.record_length));
      }));
  TS_ASSIGN_OR_RETURN(File* file, commit.Stage(index.Path()));
  return index.Finish(*file, static_cast<std::uint32_t>(description.record_count));
}

}  // namespace engine::dbase
