// Checks a FoxPro .IDX or .CDX against the table's records.
#pragma once

#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"

namespace engine::xbase {

// Checks every tag of the index file at `index_path` (a .CDX, or an .IDX by
// its extension) against the records of `table`: the entries each tag holds
// against those its expressions make, and their order. A fault is a line in
// `findings` naming the file and the tag; a tag this engine cannot make keys
// for is a line in `notes`. Fails only when a file cannot be read.
Status CheckCompactIndexFile(Env& env, File& table, const TableDescription& description,
                             const std::string& index_path, std::vector<std::string>* findings,
                             std::vector<std::string>* notes);

}  // namespace engine::xbase
