// Creating new dBASE indexes for a table: a production .MDX of several tags,
// or a single .NDX listed in the table's .INF. The new index is written with
// its keys already built from the table's records, in one FamilyCommit with
// every other file it changes: on failure nothing on disk has changed.
// Byte layout: mdx_format.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine::dbase {

// One index to create. The key type and length follow from the expression:
// a character expression keys with its largest width, numeric and date
// expressions with the index's numeric or date key.
struct IndexTagSpec {
  std::string name;         // .MDX tag name: 1 to 10 letters, digits or '_', a letter first
  std::string expression;   // the key expression
  std::string filter;       // FOR clause, empty for none (.MDX only)
  bool descending = false;  // .MDX only
  bool unique = false;
};

// Gives the table at `dbf_path` a production index of `tags`: writes the
// .MDX beside it (same name, extension .MDX) with blocks of `block_size`
// bytes, sets the production-index flag (header byte 28) of the .DBF and
// builds every tag's keys. Takes the table exclusively while it works.
// Failure, with nothing changed:
//   kTableExists when an .MDX of the table's name is there (in any case);
//   kUnsupportedExpression naming the tag and the expression (or FOR
//     clause) that cannot be parsed or cannot key an index;
//   kInvalidParameter for no tags, more than 47, a bad or repeated tag
//     name, or a block size that is not a multiple of 512 from 512 to 32768;
//   the errors of LockTable, and I/O errors from `env`.
Status CreateProductionIndex(Env& env, const std::string& dbf_path,
                             const std::vector<IndexTagSpec>& tags,
                             std::uint16_t block_size = 1024);

// Writes the .NDX `ndx_name` (a file name ending in .NDX, in the table's
// directory) keyed by `layout` (its name is not used), and lists it in the
// table's .INF (created when missing) in section [dbase III+ indexes] as
// NDXn=`ndx_name`, n one above the entries there; an .INF that lists the
// name already is kept as it is. Takes the table exclusively while it works.
// Failure, with nothing changed:
//   kTableExists when a file of that name is there (in any case);
//   kUnsupportedExpression naming the index and the expression;
//   kInvalidParameter for a name that is not a plain *.NDX file name, or a
//     layout with a FOR clause or descending order, which an .NDX cannot keep;
//   the errors of LockTable, and I/O errors from `env`.
Status CreateNdxIndex(Env& env, const std::string& dbf_path, const std::string& ndx_name,
                      const IndexTagSpec& layout);

}  // namespace engine::dbase
