// A dBASE table family: the .DBF and the files that belong to it, and the
// rule for which of its records are there.
//
// The family: the .DBF; its .DBT (any memo file beside the table belongs to
// it, whatever the version byte says: a memo file is never left behind);
// its production .MDX when header byte 28 says it has one; its .INF, and
// the .NDX files that the .INF's section [dbase III+ indexes] lists as
// NDX1=NAME.NDX, NDX2=..., in any case. An .INF written on another system
// may name an index with a directory (C:\DATA\PARTNO.NDX): the index is the
// file of that name beside the table. A name listed twice, in any case, is
// one index.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"
#include "engine/xbase/record_stream.h"

namespace engine::dbase {

// An index file in the table's folder that neither the table's header nor
// its .INF names (nearby_indexes.h finds them and decides whose each is).
struct NearbyIndex {
  enum class Dialect { kNdx, kMdx, kNtx, kIdx, kCdx };
  enum class Owner {
    kOne,         // `tables` holds its one owner
    kNone,        // its keys name fields no table of the folder has
    kUndecided,   // `tables` could each own it, and its entries do not tell which
    kUnreadable,  // `problem` says what is wrong with it
  };
  std::string path;  // in the table's directory, name as on disk
  Dialect dialect = Dialect::kNdx;
  Owner owner = Owner::kNone;
  std::vector<std::string> tables;  // table file names, as on disk
  std::string problem;              // kUnreadable
  // Why the engine cannot rebuild it for the table: "" for an index whose
  // keys it can make.
  std::string unrebuildable;
  bool this_table = false;        // kOne, and the owner is the table asked about
  bool maybe_this_table = false;  // kUndecided, and that table is among `tables`

  // Rebuilt with the table: its own index, keys the engine can make.
  bool RebuiltWithTable() const { return this_table && unrebuildable.empty(); }
  // "Clipper index", "dBASE single index", ...
  std::string Kind() const;
  // Whose it is, as info and check tell it: "this table", "CUSTOMER.DBF",
  // "no table of this folder", "A.DBF or B.DBF (its entries cannot tell
  // which)", "cannot be read: ...".
  std::string OwnerText() const;
};

// An .INF is a few lines; a larger one is no index list to trust.
inline constexpr std::uint64_t kMaxInfBytes = 64 * 1024;
inline constexpr char kInfIndexSection[] = "dbase III+ indexes";

struct Family {
  std::string dbf;                 // the table, as given
  std::optional<std::string> dbt;  // paths in the table's directory, names as on disk
  std::optional<std::string> mdx;
  std::optional<std::string> inf;
  std::vector<std::string> ndx;    // in the .INF's order
  // Header byte 28 flags a production index and there is no .MDX, but a
  // .CDX of the table's name: FoxPro's structural index, which that flag
  // means in FoxPro's dialect.
  std::optional<std::string> structural_cdx;
  // The other index files beside the table; FindNearbyIndexes fills them,
  // LoadFamily leaves them empty.
  std::vector<NearbyIndex> nearby;
  // The companions the table names that are not there: a memo file of
  // the version byte, the .MDX of byte 28, an .NDX of the .INF.
  struct Missing {
    std::string path;  // as the table names it, in the table's directory
    std::string why;   // "the table header says it has this index", ...
    Status Error() const;  // kFileNotFound, "PATH: WHY"
  };
  std::vector<Missing> missing;

  // Every file present, table first, then .DBT, .MDX (or FoxPro's .CDX),
  // .INF, the .NDX, and the nearby index files that are, or may be, the
  // table's.
  std::vector<std::string> Files() const;
  // The nearby files of `dialect` (.NDX, .MDX or .NTX) that are rebuilt
  // with the table.
  std::vector<std::string> Adopted(NearbyIndex::Dialect dialect) const;
  // The first missing companion's error, or Ok when the family is whole.
  Status Whole() const;
  // The first missing companion with this extension, or null.
  const Missing* FindMissing(const std::string& extension) const;
};

// Reads the two flag bytes of the header and the .INF. Fails only when
// those cannot be read, or when the .INF passes kMaxInfBytes (kCorruptFile);
// a header that fails a deeper check still has a family to copy.
Result<Family> LoadFamily(Env& env, const std::string& dbf_path);

// The .NDX names that an .INF's text lists, in its order, without any
// directory part, each name once.
std::vector<std::string> ListedIndexes(const std::string& inf_text);

// The record stream is shared with the other xBase dialects.
using xbase::EndMarkAt;
using xbase::ForEachRecord;
using xbase::RecordScope;

}  // namespace engine::dbase
