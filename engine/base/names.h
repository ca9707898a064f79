// Names of files, compared the way real table directories need.
//
// Real directories mix letter cases (fk1.x02 beside C.X02), so every lookup
// by extension ignores case and returns the name as it is on disk.
#pragma once

#include <optional>
#include <string>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine {

// Case-insensitive ASCII comparison of two names.
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

// The extension after the last '.', without the dot; empty when there is none.
std::string Extension(const std::string& name);
// The name without its last extension.
std::string StripExtension(const std::string& name);

// The file in `dir` whose name is `base` + "." + `extension`, compared
// without regard to case; nothing when there is none. When several match,
// the bytewise-smallest name is taken.
std::optional<std::string> FindCompanion(Env& env, const std::string& dir,
                                         const std::string& base, const std::string& extension);

// The path of the entry of `dir` named `name` in any letter case: the exact
// name when it is there, else the bytewise-smallest match; "" when none.
Result<std::string> FindEntryIgnoringCase(Env& env, const std::string& dir,
                                          const std::string& name);

}  // namespace engine
