// The index files of a Paradox family, found by extension in any case.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/env.h"
#include "engine/paradox/db_table.h"
#include "engine/base/status.h"

namespace engine::paradox {

struct IndexFiles {
  std::string px;  // "" when there is none
  struct Pair {
    std::string x;
    std::string y;  // "" when the tree file is missing
  };
  std::vector<Pair> secondaries;          // .Xnn / .XGn with their .Ynn / .YGn
  std::vector<std::string> orphan_trees;  // .Ynn without .Xnn
  std::vector<std::string> all;           // the whole family, table first
};

Result<IndexFiles> FindIndexFiles(Env& env, const std::string& db_path);

// The path a missing companion gets: the table's stem and `ext`, in the
// letter case of the table's own extension.
std::string CompanionPath(const std::string& db_path, const std::string& ext);

// The .Ynn beside an .Xnn (same number, same letter case).
std::string TreePathFor(const std::string& x_path);

// The field list of the primary key, as a .PX header gives it.
std::vector<std::pair<std::uint8_t, std::uint8_t>> PrimaryKeyFields(const DbTable& table);

}  // namespace engine::paradox
