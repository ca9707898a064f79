// The FoxPro driver: FoxPro 2 and Visual FoxPro tables (fox_header.h) with
// their .FPT memos and their indexes (fox_family.h). See engine/table_ops.h
// for the contracts of its operations.
//
// Its indexes are read, not yet rebuilt: a pack or reindex of a table that
// has a .CDX or .IDX, or may have one, is refused naming the file, and
// nothing is changed.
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
