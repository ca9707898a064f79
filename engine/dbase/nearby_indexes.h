// The index files beside a table that neither its header nor an .INF
// names, and whose each is: the one rule that listing, copying, packing,
// rebuilding and checking all follow.
//
// dBASE III programs open their .NDX files themselves and write no .INF,
// Clipper and FoxPro keep .NTX, .IDX and .CDX files of names of their own,
// and a .MDX may be a table's non-production index. A pack renumbers the
// records, so each such file that belongs to the table would point at the
// wrong records if it were left behind.
//
// Which files: every .NDX, .MDX, .NTX, .IDX and .CDX of the folder (any
// letter case) that is no table's own: not a production .MDX or structural
// .CDX of its table's name and flag, not an .NDX an .INF lists.
//
// Whose each is:
//   - a table can own it when every name its key and FOR expressions use
//     as a value is a field of that table (ReferencedNames);
//   - one such table owns it;
//   - of several, a dBASE index (.NDX, .MDX) goes to the one table whose
//     fields key it exactly (the index's key type, a character key's
//     length the expression's width), else to the one whose records it
//     holds exactly, entry for entry; where neither tells, or for the other
//     dialects, whose entries are not read, it stays undecided;
//   - a file whose header cannot be read is never trusted: it is reported.
// Only the headers, and where tables tie the entries, are read.
#pragma once

#include <string>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"
#include "engine/dbase/dbase_family.h"

namespace engine::dbase {

// Fills `family->nearby` for the table `description` describes. Fails only
// when the folder cannot be listed; a file or table that cannot be read is
// an answer, not a failure.
// Entries are weighed with `options`' sort memory.
Status FindNearbyIndexes(Env& env, const TableDescription& description, Family* family,
                         const EngineOptions& options);

// Ok when a pack, which renumbers the records, leaves no index file of the
// folder pointing at the wrong records: every nearby file that is or may be
// the table's, or that cannot be read, is rebuilt with it. Otherwise the
// refusal naming the first such file and why (kNotSupported; kCorruptIndex
// for a file that cannot be read), nothing having changed.
Status CheckPackLeavesNoIndexBehind(const Family& family);

// What a rebuild says of the nearby files: those it rebuilt, and those of
// the table (or maybe the table's) it left as they are. "" when none.
std::string NearbyIndexNote(const Family& family);

}  // namespace engine::dbase
