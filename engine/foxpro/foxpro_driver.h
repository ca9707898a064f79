// The FoxPro driver: FoxPro 2 and Visual FoxPro tables (fox_header.h) with
// their .FPT memos and their indexes (fox_family.h). See engine/table_ops.h
// for the contracts of its operations.
//
// Pack and reindex rebuild the structural .CDX (fox_index.h). Another
// .IDX or .CDX beside the table that may be its own is not rebuilt yet: a
// pack or reindex then is refused naming the file, and nothing is changed.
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
