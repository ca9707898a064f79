#include "engine/table_ops.h"

#include <optional>
#include <set>
#include <utility>

#include "engine/base/names.h"
#include "engine/storage/family_commit.h"

namespace engine {
namespace {

// True when the two paths name one directory (or one file): same device
// and inode where the Env can tell, the resolved paths otherwise.
bool SameObject(Env& env, const std::string& a, const std::string& b) {
  auto first = env.Attributes(a);
  auto second = env.Attributes(b);
  if (first.IsOk() && second.IsOk()) {
    return first->device == second->device && first->inode == second->inode;
  }
  auto real_a = env.RealPath(a);
  auto real_b = env.RealPath(b);
  if (real_a.IsOk() && real_b.IsOk()) return real_a.Value() == real_b.Value();
  return a == b;
}

// Refuses, before anything is written, a change that the file system would
// stop half-way or that would replace a file its owner marked read-only:
// every file of `files`, the table's directory (temporaries and journal)
// and the directory of each file's link target must be writable.
Status CheckWritable(Env& env, const std::string& table_path,
                     const std::vector<std::string>& files) {
  std::vector<std::string> paths = {DirName(table_path)};
  for (const std::string& file : files) {
    paths.push_back(file);
    auto real = env.RealPath(file);
    if (real.IsOk()) paths.push_back(DirName(real.Value()));
  }
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    Status status = env.CheckWritable(path);
    if (!status.IsOk() && status.Code() != kNotSupported) return status;
  }
  return Status::Ok();
}

// True for the codes of a file-system failure, whose detail names a file
// but not the operation that met it.
bool IsFileSystemCode(ResultCode code) {
  return code == kIoError || code == kFileNotFound || code == kDirectoryNotFound ||
         code == kAccessDenied || code == kDiskFull;
}

// Adds to a file-system failure what was being done and what became of the
// files: nothing changed, or a decided change left for the next open.
Status Explain(Env& env, const std::string& operation, const std::string& journal_table,
               Status status) {
  if (status.IsOk() || !IsFileSystemCode(status.Code())) return status;
  const char* outcome = HasPendingCommit(env, journal_table)
                            ? "the next open of the table finishes or undoes the change"
                            : "no file was changed";
  return Status::Error(status.Code(), operation + ": " + status.Detail() + "; " + outcome);
}

// The family of a table held for a change, once it is known that the
// change can be written.
Status CheckChangeable(Env& env, const LockedTable& table) {
  TS_ASSIGN_OR_RETURN(std::vector<std::string> family,
                      table.driver->FamilyFiles(env, table.path));
  return CheckWritable(env, table.path, family);
}

Status CopyInto(Env& env, const std::string& source, FamilyCommit& commit,
                const std::string& destination) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> from, env.Open(source, OpenMode::kRead));
  TS_ASSIGN_OR_RETURN(std::uint64_t size, from->Size());
  TS_ASSIGN_OR_RETURN(File * to, commit.Stage(destination));
  return env.CopyFileData(*from, *to, size);
}

}  // namespace

Result<const Driver*> DriverOfTable(Env& env, const std::string& path) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.Open(path, OpenMode::kRead));
  TS_ASSIGN_OR_RETURN(const HeaderBytes header, ReadHeaderBytes(*file));
  return ChooseDriver(env, path, header);
}

Result<LockedTable> LockTableExclusive(Env& env, const std::string& path,
                                       const EngineOptions& options) {
  return LockTable(env, path, options);
}

Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& path) {
  TS_ASSIGN_OR_RETURN(const Driver* driver, DriverOfTable(env, path));
  return driver->FamilyFiles(env, path);
}

Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table) {
  return table.driver->Describe(env, table);
}

namespace {

// After a change that replaced the table file, the handle describes the
// new one.
Status Redescribe(LockedTable& table, Status status) {
  if (!status.IsOk() || !table.file) return status;
  auto description = table.driver->Probe(*table.file);
  if (!description.IsOk()) return description.status();
  table.description = std::move(description).Value();
  return status;
}

}  // namespace

Status PackTable(Env& env, LockedTable& table, bool regenerate_indexes) {
  Status status = CheckChangeable(env, table);
  if (status.IsOk()) status = table.driver->Pack(env, table, regenerate_indexes);
  return Explain(env, "pack of " + table.path, table.path, Redescribe(table, std::move(status)));
}

Status RegenerateIndexes(Env& env, LockedTable& table) {
  Status status = CheckChangeable(env, table);
  if (status.IsOk()) status = table.driver->Reindex(env, table);
  return Explain(env, "reindex of " + table.path, table.path,
                 Redescribe(table, std::move(status)));
}

Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* findings) {
  return table.driver->Check(env, table, findings);
}

namespace {

Status CopyFamily(Env& env, const std::string& source_path, const Driver& driver,
                  const std::string& destination_base, bool overwrite,
                  const EngineOptions& options) {
  if (destination_base.empty() || destination_base.back() == '/') {
    return Status::Error(kInvalidParameter, "the destination names no table: " + destination_base);
  }
  const std::string source_dir = DirName(source_path);
  const std::string source_base = StripExtension(BaseName(source_path));
  const std::string destination_dir = DirName(destination_base);
  const std::string destination_name = BaseName(destination_base);
  if (env.Kind(destination_dir) != FileKind::kDirectory) {
    return Status::Error(kDirectoryNotFound, destination_dir);
  }
  const std::string extension = Extension(BaseName(source_path));
  const std::string destination_table = destination_base + "." + extension;
  // The table already there, in whatever case its name has.
  std::optional<std::string> existing =
      FindCompanion(env, destination_dir, destination_name, extension);
  const std::string existing_table =
      existing ? JoinPath(destination_dir, *existing) : destination_table;
  // However the destination is spelled, a copy onto the source would
  // truncate the very files it reads.
  const bool same_dir = SameObject(env, source_dir, destination_dir);
  if ((same_dir && EqualsIgnoreCase(source_base, destination_name)) ||
      (existing && SameObject(env, source_path, existing_table))) {
    return Status::Error(kInvalidParameter,
                         "a table cannot be copied onto itself: " + source_path + " -> " +
                             destination_table);
  }
  if (env.Kind(source_path) == FileKind::kMissing) {
    return Status::Error(kTableNotFound, source_path);
  }
  std::unique_ptr<File> destination_lock;
  if (existing) {
    if (!overwrite) return Status::Error(kTableExists, existing_table);
    // Nobody may use the table we are about to replace.
    TS_ASSIGN_OR_RETURN(destination_lock, env.Open(existing_table, OpenMode::kRead));
    TS_RETURN_IF_ERROR(destination_lock->TryLock(LockMode::kExclusive));
  }
  // A copy that an earlier interruption left half done is settled first.
  if (HasPendingCommit(env, destination_table)) {
    TS_RETURN_IF_ERROR(RecoverFamily(env, destination_table));
  }

  TS_ASSIGN_OR_RETURN(std::vector<std::string> family, driver.FamilyFiles(env, source_path));
  std::vector<std::pair<std::string, std::string>> copies;  // source, destination
  std::set<std::string> written;
  for (const std::string& source : family) {
    const std::string name = BaseName(source);
    // An .NDX, and any index file whose name is not the table's, keeps its
    // own name: the programs that use it open it by that name.
    const bool own_name = EqualsIgnoreCase(Extension(name), "NDX") ||
                          !EqualsIgnoreCase(StripExtension(name), source_base);
    if (own_name && same_dir) continue;  // already beside the copy, under its name
    const std::string destination = own_name ? JoinPath(destination_dir, name)
                                             : destination_base + "." + Extension(name);
    copies.emplace_back(source, destination);
    written.insert(BaseName(destination));
  }
  std::vector<std::string> removals;
  if (overwrite) {
    TS_ASSIGN_OR_RETURN(std::vector<std::string> names, env.ListDir(destination_dir));
    for (const std::string& name : names) {
      if (name.empty() || name[0] == '.' || written.count(name) != 0) continue;
      if (!EqualsIgnoreCase(StripExtension(name), destination_name)) continue;
      if (!driver.IsCompanionExtension(Extension(name))) continue;
      if (env.Kind(JoinPath(destination_dir, name)) != FileKind::kRegular) continue;
      removals.push_back(JoinPath(destination_dir, name));
    }
  }
  // Every file the copy replaces or removes, and the directories it
  // writes in, are checked before the first byte is copied.
  std::vector<std::string> changed = removals;
  for (const auto& copy : copies) {
    if (env.Kind(copy.second) != FileKind::kMissing) changed.push_back(copy.second);
  }
  TS_RETURN_IF_ERROR(CheckWritable(env, destination_table, changed));

  FamilyCommit commit(env, destination_table);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    options.Report(ProgressStep::kCopying, i, copies.size());
    TS_RETURN_IF_ERROR(CopyInto(env, copies[i].first, commit, copies[i].second));
  }
  for (const std::string& removal : removals) commit.RemoveWithCommit(removal);
  options.Report(ProgressStep::kCommitting, 0, 0);
  return commit.Commit();
}

}  // namespace

Status CopyTable(Env& env, const std::string& source_path, const Driver& driver,
                 const std::string& destination_base, bool overwrite,
                 const EngineOptions& options) {
  return Explain(env, "copy of " + source_path + " to " + destination_base,
                 destination_base + "." + Extension(BaseName(source_path)),
                 CopyFamily(env, source_path, driver, destination_base, overwrite, options));
}

}  // namespace engine
