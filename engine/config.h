// The engine's alias file.
//
// An INI-style text file. Each alias is a section:
//
//   ; comment            (lines starting with ';' or '#' are comments)
//   [DEMO]
//   PATH=/home/me/tables
//   DEFAULT DRIVER=PARADOX   (optional)
//   USER NAME=me             (optional)
//
// Keys are matched without regard to letter case; spaces around keys and
// values are dropped. Aliases are listed in the order of the file.
#pragma once

#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine {

struct Alias {
  std::string name;
  std::string path;
  std::string default_driver;
  std::string user_name;
};

// Parses the text of an alias file. `file_name` only goes into error texts.
// A malformed file gives kConfigMalformed naming the file and the line.
Result<std::vector<Alias>> ParseAliases(const std::string& text, const std::string& file_name);

// Reads and parses the alias file. A missing file means no aliases.
Result<std::vector<Alias>> LoadAliases(Env& env, const std::string& path);

}  // namespace engine
