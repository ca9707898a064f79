// The tables of a directory.
#pragma once

#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/names.h"
#include "engine/base/status.h"

namespace engine {

// The table files of `dir`: regular files whose extension is a table
// extension of a driver (DB, DBF) in any case, named as on disk. Hidden files
// (leading '.') and the engine's own temporary files are left out. Order: by
// name ignoring case, then bytewise.
Result<std::vector<std::string>> ListTableFiles(Env& env, const std::string& dir);

}  // namespace engine
