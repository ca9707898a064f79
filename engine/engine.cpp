#include "engine/engine.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/catalog.h"
#include "engine/storage/family_commit.h"
#include "engine/paradox/restructure.h"
#include "engine/table_ops.h"

namespace engine {

namespace {

// Handles are never reused, so a stale one cannot reach a newer object.
std::uint32_t TakeHandle(std::uint32_t& next) {
  if (next == 0) ++next;  // 0 is never a handle, even after wrapping
  return next++;
}

}  // namespace

struct Engine::OpenDatabaseState {
  std::string directory;
};

struct Engine::OpenCursorState {
  DatabaseHandle db = 0;
  std::string path;
  ShareMode mode = ShareMode::kShared;
  // Holds the lock for as long as the cursor is open.
  std::unique_ptr<File> file;
  const Driver* driver = nullptr;
  TableDescription description;
};

Engine::Engine(Env* env, std::string config_path)
    : env_(env), config_path_(std::move(config_path)) {}

Engine::~Engine() = default;

Engine& Engine::Default() {
  static Engine engine(Env::Default(), DefaultConfigPath());
  return engine;
}

Status Engine::Remember(Status status) {
  if (!status.IsOk()) last_error_ = status;
  return status;
}

Result<std::vector<Alias>> Engine::Aliases() {
  auto aliases = LoadAliases(*env_, config_path_);
  if (!aliases.IsOk()) return Remember(aliases.status());
  return aliases;
}

Result<DatabaseHandle> Engine::OpenDatabase(const std::string& alias_name) {
  TS_ASSIGN_OR_RETURN(std::vector<Alias> aliases, Aliases());
  auto alias = std::find_if(aliases.begin(), aliases.end(), [&](const Alias& a) {
    return EqualsIgnoreCase(a.name, alias_name);
  });
  if (alias == aliases.end()) {
    return Remember(Status::Error(kUnknownAlias, "\"" + alias_name + "\" is not in " +
                                                     config_path_));
  }
  if (env_->Kind(alias->path) != FileKind::kDirectory) {
    return Remember(Status::Error(kDirectoryNotFound,
                                  alias->path + " (directory of alias " + alias->name + ")"));
  }
  DatabaseHandle handle = TakeHandle(next_handle_);
  databases_[handle] = std::make_unique<OpenDatabaseState>(OpenDatabaseState{alias->path});
  return handle;
}

Status Engine::CloseDatabase(DatabaseHandle db) {
  if (databases_.erase(db) == 0) {
    return Remember(Status::Error(kInvalidHandle, "database handle " + std::to_string(db)));
  }
  std::erase_if(cursors_, [db](const auto& entry) { return entry.second->db == db; });
  return Status::Ok();
}

Result<std::string> Engine::DatabaseDirectory(DatabaseHandle db) {
  auto it = databases_.find(db);
  if (it == databases_.end()) {
    return Remember(Status::Error(kInvalidHandle, "database handle " + std::to_string(db)));
  }
  return it->second->directory;
}

Result<std::vector<std::string>> Engine::ListTables(DatabaseHandle db) {
  TS_ASSIGN_OR_RETURN(std::string dir, DatabaseDirectory(db));
  auto tables = ListTableFiles(*env_, dir);
  if (!tables.IsOk()) return Remember(tables.status());
  return tables;
}

Result<CursorHandle> Engine::OpenTable(DatabaseHandle db, const std::string& table_name,
                                       TableType type, ShareMode mode) {
  TS_ASSIGN_OR_RETURN(std::string dir, DatabaseDirectory(db));
  if (table_name.empty() || table_name.find('/') != std::string::npos) {
    return Remember(Status::Error(kInvalidParameter, "table name \"" + table_name + "\""));
  }
  std::string name = table_name;
  if (Extension(name).empty()) name += (type == TableType::kDbase) ? ".DBF" : ".DB";

  // The header, not the requested type, says which driver reads the file.
  const std::string extension = Extension(name);
  if (!HasTableExtension(name)) {
    return Remember(Status::Error(kUnknownTableType,
                                  JoinPath(dir, name) + ": extension ." + extension +
                                      " names no table type"));
  }

  std::string path = JoinPath(dir, name);
  if (env_->Kind(path) != FileKind::kRegular) {
    auto on_disk = FindCompanion(*env_, dir, StripExtension(name), extension);
    if (!on_disk) return Remember(Status::Error(kTableNotFound, path));
    path = JoinPath(dir, *on_disk);
  }

  auto file = OpenSettled(
      *env_, path, mode == ShareMode::kExclusive ? LockMode::kExclusive : LockMode::kShared);
  if (!file.IsOk()) return Remember(file.status());
  auto probed = ProbeTableFile(*env_, path, *file.Value());
  if (!probed.IsOk()) return Remember(probed.status());

  CursorHandle handle = TakeHandle(next_handle_);
  auto state = std::make_unique<OpenCursorState>();
  state->db = db;
  state->path = path;
  state->mode = mode;
  state->file = std::move(file).Value();
  state->driver = probed.Value().driver;
  state->description = std::move(probed.Value().description);
  cursors_[handle] = std::move(state);
  return handle;
}

Status Engine::CloseCursor(CursorHandle cursor) {
  if (cursors_.erase(cursor) == 0) {
    return Remember(Status::Error(kInvalidHandle, "cursor handle " + std::to_string(cursor)));
  }
  return Status::Ok();
}

Result<std::string> Engine::CursorPath(CursorHandle cursor) {
  auto it = cursors_.find(cursor);
  if (it == cursors_.end()) {
    return Remember(Status::Error(kInvalidHandle, "cursor handle " + std::to_string(cursor)));
  }
  return it->second->path;
}

Result<TableDescription> Engine::Describe(CursorHandle cursor) {
  auto it = cursors_.find(cursor);
  if (it == cursors_.end()) {
    return Remember(Status::Error(kInvalidHandle, "cursor handle " + std::to_string(cursor)));
  }
  return it->second->description;
}

Status Engine::ReadTableProperties(CursorHandle cursor, TableProperties* properties) {
  TS_ASSIGN_OR_RETURN(TableDescription description, Describe(cursor));
  if (properties == nullptr) {
    return Remember(Status::Error(kInvalidParameter, "no properties record given"));
  }
  properties->fill(0);
  const char* driver = description.type_name;
  std::size_t length = std::min(std::strlen(driver),
                                kTablePropertiesSize - kTablePropertiesDriverOffset - 1);
  std::memcpy(properties->data() + kTablePropertiesDriverOffset, driver, length);
  return Status::Ok();
}

Result<Engine::OpenCursorState*> Engine::ExclusiveCursor(CursorHandle cursor) {
  auto it = cursors_.find(cursor);
  if (it == cursors_.end()) {
    return Remember(Status::Error(kInvalidHandle, "cursor handle " + std::to_string(cursor)));
  }
  if (it->second->mode != ShareMode::kExclusive) {
    return Remember(Status::Error(kInvalidParameter,
                                  it->second->path + ": the table is not open exclusively"));
  }
  return it->second.get();
}

Status Engine::RunOnCursor(OpenCursorState& state,
                           const std::function<Status(LockedTable&)>& operation) {
  LockedTable table;
  table.path = state.path;
  table.driver = state.driver;
  table.file = std::move(state.file);
  table.description = state.description;
  Status status = operation(table);
  // A pack hands back the new table file, still locked, and what it holds;
  // a failed one the old.
  state.file = std::move(table.file);
  state.description = std::move(table.description);
  return Remember(status);
}

Status Engine::PackTable(DatabaseHandle db, CursorHandle cursor, bool regenerate_indexes) {
  TS_ASSIGN_OR_RETURN(OpenCursorState * state, ExclusiveCursor(cursor));
  if (state->db != db) {
    return Remember(Status::Error(kInvalidHandle, "database handle " + std::to_string(db) +
                                                      " is not the table's database"));
  }
  return RunOnCursor(*state, [&](LockedTable& table) {
    return engine::PackTable(*env_, table, regenerate_indexes);
  });
}

Status Engine::RegenerateIndexes(CursorHandle cursor) {
  TS_ASSIGN_OR_RETURN(OpenCursorState * state, ExclusiveCursor(cursor));
  return RunOnCursor(*state,
                     [&](LockedTable& table) { return engine::RegenerateIndexes(*env_, table); });
}

Status Engine::RestructureTable(DatabaseHandle db, const unsigned char* descriptor) {
  TS_ASSIGN_OR_RETURN(std::string dir, DatabaseDirectory(db));
  if (descriptor == nullptr) {
    return Remember(Status::Error(kInvalidParameter, "no restructure descriptor given"));
  }
  // The only change supported is the pack: name, driver and pack flag set,
  // every other byte zero.
  TS_RETURN_IF_ERROR(Remember(paradox::CheckPackDescriptor(descriptor, kRestructureDescriptorSize)));
  const std::string name(reinterpret_cast<const char*>(descriptor),
                         strnlen(reinterpret_cast<const char*>(descriptor), kRestructureDriverOffset));

  std::string file_name = name;
  if (Extension(file_name).empty()) file_name += ".DB";
  if (!EqualsIgnoreCase(Extension(file_name), "DB") || file_name.find('/') != std::string::npos) {
    return Remember(Status::Error(kInvalidParameter, "\"" + name + "\" is not a Paradox table name"));
  }
  auto on_disk = FindCompanion(*env_, dir, StripExtension(file_name), "DB");
  if (!on_disk) return Remember(Status::Error(kTableNotFound, JoinPath(dir, file_name)));
  auto table = LockTableExclusive(*env_, JoinPath(dir, *on_disk));
  if (!table.IsOk()) return Remember(table.status());
  return Remember(engine::PackTable(*env_, table.Value(), true));
}

Status Engine::CopyTable(DatabaseHandle db, bool overwrite, const std::string& source_base_name,
                         const std::string& driver_type, const std::string& destination) {
  TS_ASSIGN_OR_RETURN(std::string dir, DatabaseDirectory(db));
  const Driver* driver = DriverNamed(driver_type);
  if (driver == nullptr) {
    return Remember(Status::Error(kUnknownTableType, "driver type \"" + driver_type + "\""));
  }
  const char* extension = driver->TableExtension();
  const bool plain_name = !source_base_name.empty() && source_base_name.find('/') == std::string::npos;
  auto on_disk = plain_name ? FindCompanion(*env_, dir, source_base_name, extension) : std::nullopt;
  // A driver's tables may have a second extension (a FoxPro .DBC).
  if (!on_disk && plain_name && driver->OtherTableExtension() != nullptr) {
    on_disk = FindCompanion(*env_, dir, source_base_name, driver->OtherTableExtension());
  }
  if (!on_disk) {
    return Remember(Status::Error(
        kTableNotFound, JoinPath(dir, source_base_name + "." + extension)));
  }
  return Remember(
      engine::CopyTable(*env_, JoinPath(dir, *on_disk), *driver, destination, overwrite));
}

std::string Engine::ErrorText(ResultCode code) const {
  std::string text = engine::ErrorText(code);
  if (code != kOk && last_error_.Code() == code && !last_error_.Detail().empty()) {
    text += ": " + last_error_.Detail();
  }
  return text;
}

std::string DefaultConfigPath() {
  auto from_env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  std::string explicit_path = from_env("TABLESMITH_ENGINE_CONFIG");
  if (!explicit_path.empty()) return explicit_path;
  std::string config_home = from_env("XDG_CONFIG_HOME");
  if (!config_home.empty()) return JoinPath(JoinPath(config_home, "tablesmith"), "engine.ini");
  std::string home = from_env("HOME");
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
      home = entry->pw_dir;
    }
  }
  return JoinPath(JoinPath(JoinPath(home, ".config"), "tablesmith"), "engine.ini");
}

}  // namespace engine
