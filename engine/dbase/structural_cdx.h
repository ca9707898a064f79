// FoxPro 2's structural .CDX beside a table of dBASE III's layout (version
// 0x03, the header's index flag set, a .CDX of the table's name and no
// .MDX): pack and reindex rebuild it with the table, every tag as FoxPro
// makes it (engine/xbase/compact_rebuild.h).
#pragma once

#include <optional>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"
#include "engine/core/engine_options.h"
#include "engine/dbase/dbase_family.h"
#include "engine/storage/family_commit.h"
#include "engine/xbase/compact_rebuild.h"

namespace engine::dbase {

// The rebuild of the family's structural .CDX, planned before anything is
// written; nullopt when it has none. Its refusals name the file and say
// that nothing was changed.
Result<std::optional<xbase::CompactRebuild>> PlanStructuralCdx(Env& env,
                                                               const TableDescription& description,
                                                               const Family& family,
                                                               const EngineOptions& options);

// Keys the counted records of `data`, which `description` describes, and
// stages the new .CDX in `commit`.
Status StageStructuralCdx(File& data, const TableDescription& description,
                          xbase::CompactRebuild& index, FamilyCommit& commit);

}  // namespace engine::dbase
