// Maintenance operations on a table family, by path.
//
// The engine's handle calls and the command-line front end both come here;
// these dispatch to the driver that claimed the table (core/driver.h). Every operation that
// changes files goes through FamilyCommit: on failure every file of the
// family is as it was (or is restored by RecoverFamily on the next open).
//
// Before the first temporary is written, an operation that changes a family
// checks that the family is whole (a missing companion that the table names
// is kFileNotFound naming it) and that it may write every file it changes
// and every directory it writes in (kAccessDenied naming the file or
// directory; a path whose permission bits let no one write counts as
// read-only). The detail of a file-system failure (kIoError, kDiskFull,
// kAccessDenied, kFileNotFound, kDirectoryNotFound) names the operation and
// the table, then the file that failed, and ends with what became of the
// files: "no file was changed", or that the next open finishes the change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"
#include "engine/table_probe.h"

namespace engine {

// The driver that claims the table file at `path` (ChooseDriver); reads
// only its header.
Result<const Driver*> DriverOfTable(Env& env, const std::string& path);

// Opens and locks the table exclusively (kTableBusy while another holder
// has it open), finishes an interrupted commit, chooses its driver and
// validates the header (LockTable).
Result<LockedTable> LockTableExclusive(Env& env, const std::string& path,
                                       const EngineOptions& options = {});

Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table);

// The files of the family of the table file `path` as they are on disk,
// table first, without opening the table (see Driver::FamilyFiles).
Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& path);

// dBASE: removes deleted records, compacts the memo file and, when asked,
// regenerates every index. Paradox: refills the data blocks in chain order
// and rebuilds the indexes (a restructure with the pack flag).
// On success `table.file` holds the new table file, still locked, and
// `table.description` describes it.
// A read-only file of the family, or a read-only directory, is refused up
// front, even though the table itself is only read through `table.file`.
Status PackTable(Env& env, LockedTable& table, bool regenerate_indexes);

// Rebuilds every index of the family from the data. Refuses a read-only
// family up front as PackTable does. A success of either may carry a
// detail: where the table's own files chose the order of its keys over the
// model of its sort order.
Status RegenerateIndexes(Env& env, LockedTable& table);

// Verifies the table and every index against the data; changes nothing.
// Each fault found is one line in `findings`; the status is kCorruptIndex /
// kCorruptFile when there is any.
Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* findings);

// Copies the family of `source_path` to `destination_base` + each file's own
// extension. With overwrite off an existing destination table gives
// kTableExists and nothing is written. A missing destination directory is
// kDirectoryNotFound. A copy onto the source itself is kInvalidParameter.
// The source may be read-only; a read-only destination directory, or with
// overwrite a read-only file the copy would replace, is kAccessDenied.
// `options` hears how far the copy is.
Status CopyTable(Env& env, const std::string& source_path, const Driver& driver,
                 const std::string& destination_base, bool overwrite,
                 const EngineOptions& options = {});

}  // namespace engine
