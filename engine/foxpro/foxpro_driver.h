// The FoxPro driver: FoxPro 2 and Visual FoxPro tables (fox_header.h) with
// their .FPT memos and their indexes (fox_family.h). See engine/table_ops.h
// for the contracts of its operations.
//
// Pack and reindex rebuild the structural .CDX and every compact .IDX and
// .CDX beside the table that is its own (engine/xbase/compact_rebuild.h).
// One whose table cannot be told is refused, naming it, with nothing
// changed.
#pragma once

#include <string>
#include <vector>

#include "engine/core/driver.h"

namespace engine::foxpro {

const Driver& TheDriver();

Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& path);
Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table);
Status PackTable(Env& env, LockedTable& table, bool regenerate_indexes);
Status RegenerateIndexes(Env& env, LockedTable& table);
Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* findings);

}  // namespace engine::foxpro
