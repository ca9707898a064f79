#include "engine/table_ops.h"

#include <cctype>
#include <optional>
#include <set>

#include "engine/catalog.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/family_commit.h"
#include "engine/paradox/paradox_driver.h"

namespace engine {
namespace {

Result<std::vector<std::string>> FamilyFilesOf(Env& env, const std::string& path,
                                               TableKind kind) {
  return kind == TableKind::kDbase ? dbase::FamilyFiles(env, path)
                                   : paradox::FamilyFiles(env, path);
}

// The extensions that tie a file to a table by its base name. NDX files
// carry names of their own and are never taken for stale companions.
bool IsCompanionExtension(TableKind kind, const std::string& extension) {
  static const char* const kDbase[] = {"DBF", "DBT", "MDX", "INF"};
  static const char* const kParadox[] = {"DB", "PX", "MB", "VAL", "TV", "FAM"};
  if (kind == TableKind::kDbase) {
    for (const char* known : kDbase) {
      if (EqualsIgnoreCase(extension, known)) return true;
    }
    return false;
  }
  for (const char* known : kParadox) {
    if (EqualsIgnoreCase(extension, known)) return true;
  }
  if (extension.size() != 3) return false;
  char first = static_cast<char>(std::toupper(static_cast<unsigned char>(extension[0])));
  auto index_char = [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == 'G' || c == 'g';
  };
  return (first == 'X' || first == 'Y') && index_char(extension[1]) && index_char(extension[2]);
}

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

Status CopyInto(Env& env, const std::string& source, FamilyCommit& commit,
                const std::string& destination) {
  TS_ASSIGN_OR_RETURN(std::unique_ptr<File> from, env.Open(source, OpenMode::kRead));
  TS_ASSIGN_OR_RETURN(std::uint64_t size, from->Size());
  TS_ASSIGN_OR_RETURN(File * to, commit.Stage(destination));
  return env.CopyFileData(*from, *to, size);
}

}  // namespace

Result<TableKind> KindFromExtension(const std::string& path) {
  const std::string extension = Extension(BaseName(path));
  if (EqualsIgnoreCase(extension, "DBF")) return TableKind::kDbase;
  if (EqualsIgnoreCase(extension, "DB")) return TableKind::kParadox;
  return Status::Error(kUnknownTableType, path + ": the extension names no table type");
}

Result<LockedTable> LockTableExclusive(Env& env, const std::string& path) {
  TS_ASSIGN_OR_RETURN(TableKind kind, KindFromExtension(path));
  LockedTable table;
  table.path = path;
  table.kind = kind;
  TS_ASSIGN_OR_RETURN(table.file, env.Open(path, OpenMode::kRead));
  TS_RETURN_IF_ERROR(table.file->TryLock(LockMode::kExclusive));
  if (HasPendingCommit(env, path)) {
    TS_RETURN_IF_ERROR(RecoverFamily(env, path));
    // Recovery may have put a new file at the path. The old descriptor's
    // lock goes first: two descriptors of one file exclude each other.
    table.file.reset();
    TS_ASSIGN_OR_RETURN(table.file, env.Open(path, OpenMode::kRead));
    TS_RETURN_IF_ERROR(table.file->TryLock(LockMode::kExclusive));
  }
  TS_ASSIGN_OR_RETURN(TableDescription description, ProbeTable(*table.file, kind));
  (void)description;
  return table;
}

Result<FamilyInfo> DescribeFamily(Env& env, LockedTable& table) {
  return table.kind == TableKind::kDbase ? dbase::DescribeFamily(env, table)
                                         : paradox::DescribeFamily(env, table);
}

Status PackTable(Env& env, LockedTable& table, bool regenerate_indexes) {
  return table.kind == TableKind::kDbase ? dbase::PackTable(env, table, regenerate_indexes)
                                         : paradox::PackTable(env, table, regenerate_indexes);
}

Status RegenerateIndexes(Env& env, LockedTable& table) {
  return table.kind == TableKind::kDbase ? dbase::RegenerateIndexes(env, table)
                                         : paradox::RegenerateIndexes(env, table);
}

Status CheckTable(Env& env, LockedTable& table, std::vector<std::string>* findings) {
  return table.kind == TableKind::kDbase ? dbase::CheckTable(env, table, findings)
                                         : paradox::CheckTable(env, table, findings);
}

Status CopyTable(Env& env, const std::string& source_path, TableKind kind,
                 const std::string& destination_base, bool overwrite) {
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

  TS_ASSIGN_OR_RETURN(std::vector<std::string> family, FamilyFilesOf(env, source_path, kind));
  FamilyCommit commit(env, destination_table);
  std::set<std::string> written;
  for (const std::string& source : family) {
    const std::string name = BaseName(source);
    const bool own_name = EqualsIgnoreCase(Extension(name), "NDX");
    if (own_name && same_dir) continue;  // already beside the copy, under its name
    const std::string destination = own_name ? JoinPath(destination_dir, name)
                                             : destination_base + "." + Extension(name);
    TS_RETURN_IF_ERROR(CopyInto(env, source, commit, destination));
    written.insert(BaseName(destination));
  }
  if (overwrite) {
    TS_ASSIGN_OR_RETURN(std::vector<std::string> names, env.ListDir(destination_dir));
    for (const std::string& name : names) {
      if (name.empty() || name[0] == '.' || written.count(name) != 0) continue;
      if (!EqualsIgnoreCase(StripExtension(name), destination_name)) continue;
      if (!IsCompanionExtension(kind, Extension(name))) continue;
      if (env.Kind(JoinPath(destination_dir, name)) != FileKind::kRegular) continue;
      commit.RemoveWithCommit(JoinPath(destination_dir, name));
    }
  }
  return commit.Commit();
}

}  // namespace engine
