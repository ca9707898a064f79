// FoxPro's indexes beside a table of dBASE III's layout, as FoxPro 2 keeps
// them: the structural .CDX (version 0x03, the header's index flag set, a
// .CDX of the table's name and no .MDX), and the .IDX and .CDX files beside
// the table that are its own (nearby_indexes.h). Pack and reindex rebuild
// them with the table, every tag as FoxPro makes it
// (engine/xbase/compact_rebuild.h).
#pragma once

#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"
#include "engine/core/engine_options.h"
#include "engine/dbase/dbase_family.h"
#include "engine/storage/family_commit.h"
#include "engine/xbase/compact_rebuild.h"

namespace engine::dbase {

// The rebuilds of the family's FoxPro indexes, planned before anything is
// written. Their refusals name the file and say that nothing was changed.
// REQUIRES: the family's nearby indexes found.
Result<std::vector<xbase::CompactRebuild>> PlanFoxProIndexes(Env& env,
                                                            const TableDescription& description,
                                                            const Family& family,
                                                            const EngineOptions& options);

// Keys the counted records of `data`, which `description` describes, and
// stages the new files in `commit`.
Status StageFoxProIndexes(File& data, const TableDescription& description,
                          std::vector<xbase::CompactRebuild>& indexes, FamilyCommit& commit,
                          const EngineOptions& options);

}  // namespace engine::dbase
