// The dBASE driver's maintenance operations (see engine/table_ops.h for the
// contracts). The family: .DBF, its .DBT, its production .MDX (header byte
// 28), and the .NDX files that its .INF lists.
#pragma once

#include <string>
#include <vector>

#include "engine/table_ops.h"

namespace engine::dbase {

Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table);
Status PackTable(Env& env, LockedTable& table, bool regenerate_indexes);
Status RegenerateIndexes(Env& env, LockedTable& table);
Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* findings);
// The family's files as they are on disk, table first: paths in the table's
// directory (the table as given). A missing .DBT that the version byte
// names, a missing .MDX that header byte 28 asks for, or a missing .NDX that
// the .INF lists, is kFileNotFound naming it.
Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& dbf_path);

}  // namespace engine::dbase
