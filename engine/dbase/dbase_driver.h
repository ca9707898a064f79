// The dBASE driver (see engine/table_ops.h for the contracts of its
// operations). The family: .DBF, its .DBT, its production .MDX (header byte
// 28), its .INF and the .NDX files that the .INF lists (dbase_family.h).
#pragma once

#include <string>
#include <vector>

#include "engine/core/driver.h"

namespace engine::dbase {

const Driver& TheDriver();

// The driver's operations, also called directly by its tests.
Result<TableDescription> ProbeDbf(File& file);
Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table);
Status PackTable(Env& env, LockedTable& table, bool regenerate_indexes);
Status RegenerateIndexes(Env& env, LockedTable& table);
Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* findings);
Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& dbf_path);

}  // namespace engine::dbase
