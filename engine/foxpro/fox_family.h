// A FoxPro table family: the table (.DBF, or a database container .DBC),
// its memo file (.FPT; .DCT), its structural index (.CDX of its name, which
// header byte 28 flags; .DCX), and the .IDX and other .CDX files beside it
// whose keys name only its fields, which may be its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"

namespace engine::foxpro {

struct FoxFamily {
  std::string table;                       // as given
  std::optional<std::string> memo;         // paths in the table's directory, names as on disk
  std::optional<std::string> structural;   // the structural index
  // An index file beside the table that may be its own: its keys name only
  // the table's fields, or it cannot be read, so whose it is cannot be told.
  struct Nearby {
    std::string path;
    std::string problem;  // "" when its header was read
    std::vector<std::string> keys;  // "TAG: expression FOR filter" per key
    // The other tables of the folder whose fields its keys also name.
    std::vector<std::string> also_fits;
  };
  std::vector<Nearby> nearby;
  struct Missing {
    std::string path;
    std::string why;
  };
  std::vector<Missing> missing;

  // Table, memo file, structural index, then the nearby files.
  std::vector<std::string> Files() const;
  // kFileNotFound naming the first missing companion, or Ok.
  Status Whole() const;
};

// The family of the table at `path`. `description` is what its header says,
// or null when the header cannot be read: then only the files named after
// the table are found.
Result<FoxFamily> LoadFoxFamily(Env& env, const std::string& path,
                                const TableDescription* description);

// "TAG: expression" (with " FOR filter") per key of the index file.
Result<std::vector<std::string>> IndexKeys(Env& env, const std::string& path);

}  // namespace engine::foxpro
