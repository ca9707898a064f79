// The Paradox driver's maintenance operations (see engine/table_ops.h for
// the contracts). The family: .DB, .PX, .Xnn/.Ynn, .XGn/.YGn, .MB, .VAL,
// .TV and .FAM.
#pragma once

#include <string>
#include <vector>

#include "engine/core/driver.h"

namespace engine::paradox {

const Driver& TheDriver();

// True for PX, MB, VAL, TV, FAM and the secondary indexes Xnn/Ynn, XGn/YGn.
bool IsCompanionExtension(const std::string& extension);
Result<TableDescription> ProbeDb(File& file);

// Paradox specifics (layouts in docs/formats/paradox-*.md):
// - PackTable refills the data blocks in chain order, drops the free blocks
//   and rebuilds the .PX. Maintained secondary indexes keep their order and
//   get their block hints rewritten; with `regenerate_indexes` they are
//   rebuilt from the data instead, except those whose sort order cannot be
//   reproduced, which are rewritten. Indexes that are not maintained point
//   at records by place and are rebuilt from the packed records; one whose
//   order cannot be reproduced is kept only when no record moves, and
//   otherwise stops the pack (kUnsupportedSortOrder). The restructure with the pack flag is this pack
//   (CheckPackDescriptor in restructure.h tells such a descriptor).
// - RegenerateIndexes verifies that the chain of a keyed table is in key
//   order (kKeyOrderViolated otherwise) and rebuilds the .PX and every
//   secondary index from it; kUnsupportedSortOrder when an order depends on
//   a collation it cannot reproduce.
// - Alpha keys follow the collation of the sort order the headers name,
//   unless the family's own sound files show byte order (order_evidence.h);
//   a success then carries a detail that says so. Files that fit no known
//   order are kUnsupportedSortOrder for a reindex; a pack keeps such a
//   maintained index as it is.
// - Both refuse encrypted tables (kEncryptedTable) and damaged chains
//   (kCorruptFile / kCorruptHeader naming the file and offset). A refusal
//   changes no file.
Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table);
Status PackTable(Env& env, LockedTable& table, bool regenerate_indexes);
Status RegenerateIndexes(Env& env, LockedTable& table);
Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* findings);
// The family's files as they are on disk, table first: paths in the table's
// directory (the table as given).
Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& db_path);

}  // namespace engine::paradox
