// Replacing several files of a table family as one change.
//
// A FamilyCommit stages the new content of each file in a hidden temporary
// file beside its target (same directory, exclusive create, the target's
// permission bits). Commit() then:
//   1. syncs every staged file;
//   2. writes the journal beside the table (hidden, checksummed), naming
//      each (temporary, target) pair and the files to remove, and syncs it
//      and the directory: from here the change is decided;
//   3. renames each temporary over its target, removes the files to remove;
//   4. syncs the directory and removes the journal.
// A failure before step 2 completes removes the temporaries and leaves every
// target as it was. A failure after it is finished by RecoverFamily, which
// the engine runs before it opens a table: it completes the renames of a
// valid journal and removes stray temporaries of an invalid one.
//
// Targets reached through a symbolic link are replaced where the link
// points; the link stays.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine {

class FamilyCommit {
 public:
  // `table_path` names the family's main file (.DBF or .DB); the journal
  // lives beside it. `env` must outlive the commit.
  FamilyCommit(Env& env, std::string table_path);
  // Removes the temporaries of an uncommitted change.
  ~FamilyCommit();
  FamilyCommit(const FamilyCommit&) = delete;
  FamilyCommit& operator=(const FamilyCommit&) = delete;

  // Creates the temporary file that will replace `target_path` (which need
  // not exist yet). The file is owned by the commit and stays valid until
  // TakeFile or destruction. REQUIRES: Commit() not yet called.
  Result<File*> Stage(const std::string& target_path);
  // Marks an existing family file to be removed with the commit.
  void RemoveWithCommit(const std::string& path);

  // Makes the staged change durable and visible (steps above).
  Status Commit();

  // After a successful Commit: the open file now at `target_path`, handed
  // over to the caller (e.g. to keep a lock taken on the staged file).
  std::unique_ptr<File> TakeFile(const std::string& target_path);

 private:
  struct Staged;
  // Closes and removes every temporary.
  void Abandon();
  Env& env_;
  std::string table_path_;
  std::vector<std::unique_ptr<Staged>> staged_;
  std::vector<std::string> removals_;
  bool committed_ = false;
};

// Finishes or undoes an interrupted commit of the family of `table_path`.
// Returns Ok when there was nothing to do. REQUIRES: the caller holds the
// table exclusively.
Status RecoverFamily(Env& env, const std::string& table_path);

// True when an interrupted commit is waiting for RecoverFamily.
bool HasPendingCommit(Env& env, const std::string& table_path);

// Opens the table file `table_path` for reading and locks it in `mode`
// (kTableBusy while another holder excludes it). An interrupted commit of
// its family is finished first; that needs the table alone, so a shared
// open holds it exclusively for the moment. The file returned is the one at
// the path after recovery.
Result<std::unique_ptr<File>> OpenSettled(Env& env, const std::string& table_path,
                                          LockMode mode);

}  // namespace engine
