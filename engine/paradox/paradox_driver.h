// The Paradox driver's maintenance operations (see engine/table_ops.h for
// the contracts). The family: .DB, .PX, .Xnn/.Ynn, .XGn/.YGn, .MB, .VAL,
// .TV and .FAM.
#pragma once

#include <string>
#include <vector>

#include "engine/table_ops.h"

namespace engine::paradox {

Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table);
Status PackTable(Env& env, LockedTable& table, bool regenerate_indexes);
Status RegenerateIndexes(Env& env, LockedTable& table);
Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* findings);
// The family's files as they are on disk, table first: paths in the table's
// directory (the table as given).
Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& db_path);

}  // namespace engine::paradox
