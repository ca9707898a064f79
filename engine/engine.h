// The table engine: aliases, databases, open tables and their properties.
//
// Architecture of the engine library (engine/, no Qt):
//   status.h       result codes, their texts, Status and Result<T>
//   env.h          file access (POSIX, or wrapped by tests to inject faults)
//   config.h       the alias file (INI text): alias name -> directory
//   catalog.h      the tables of a directory, companion files by any case
//   table_probe.h  recognising and validating a table from its header
//   writer.h       creating simple dBASE and Paradox tables
//   dbase/, paradox/  the two drivers: byte layouts, readers, writers
//   engine.h       this file: handles for databases and open tables
//
// Handles are small non-zero numbers; 0 is never a valid handle. A stale or
// unknown handle gives kInvalidHandle. The engine is not thread-safe: one
// thread calls it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/config.h"
#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/table_probe.h"

namespace engine {

struct LockedTable;

using DatabaseHandle = std::uint32_t;
using CursorHandle = std::uint32_t;

enum class TableType { kDefault, kParadox, kDbase };
enum class ShareMode { kShared, kExclusive };

inline constexpr std::size_t kRestructureDescriptorSize = 682;
inline constexpr std::size_t kRestructureDriverOffset = 261;

inline constexpr char kDbaseDriverName[] = "DBASE";
inline constexpr char kParadoxDriverName[] = "PARADOX";

// The table properties record: 427 bytes, zero-filled, with the table's
// driver type name zero-terminated at offset 263.
inline constexpr std::size_t kTablePropertiesSize = 427;
inline constexpr std::size_t kTablePropertiesDriverOffset = 263;
using TableProperties = std::array<unsigned char, kTablePropertiesSize>;

class Engine {
 public:
  // Uses `env` for all file access (not owned; must outlive the engine) and
  // reads aliases from `config_path` whenever they are needed.
  Engine(Env* env, std::string config_path);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The process-wide engine on Env::Default() and DefaultConfigPath().
  static Engine& Default();

  const std::string& ConfigPath() const { return config_path_; }
  // Points the engine at another alias file. Open handles stay valid.
  void SetConfigPath(std::string path) { config_path_ = std::move(path); }

  // The aliases of the configuration, in the order of the file. A missing
  // file gives none; a malformed one kConfigMalformed naming file and line.
  Result<std::vector<Alias>> Aliases();

  // Opens the database of an alias. Unknown alias: kUnknownAlias. A
  // directory that does not exist: kDirectoryNotFound naming the path.
  Result<DatabaseHandle> OpenDatabase(const std::string& alias_name);
  Status CloseDatabase(DatabaseHandle db);
  Result<std::string> DatabaseDirectory(DatabaseHandle db);

  // The tables of the database: files with the extension .DB or .DBF in any
  // letter case, named as on disk, in a stable order (see catalog.h).
  Result<std::vector<std::string>> ListTables(DatabaseHandle db);

  // Opens a table of the database by its file name (with or without
  // extension; without one, kDefault means Paradox). The header is validated
  // and the file is never changed. Exclusive fails with kTableBusy while
  // another holder has the table open in any mode; shared fails while
  // another holder has it exclusively.
  Result<CursorHandle> OpenTable(DatabaseHandle db, const std::string& table_name,
                                 TableType type, ShareMode mode);
  Status CloseCursor(CursorHandle cursor);

  // The file that an open table was read from.
  Result<std::string> CursorPath(CursorHandle cursor);
  // What the open table's header says.
  Result<TableDescription> Describe(CursorHandle cursor);
  // Fills the 427-byte properties record of an open table.
  Status ReadTableProperties(CursorHandle cursor, TableProperties* properties);

  // Maintenance of a table that `cursor` holds exclusively (kInvalidParameter
  // when it is open shared). Pack: dBASE removes deleted records (and
  // regenerates the indexes when asked); Paradox refills its blocks.
  Status PackTable(DatabaseHandle db, CursorHandle cursor, bool regenerate_indexes);
  Status RegenerateIndexes(CursorHandle cursor);

  // Restructures a table of the database as the 682-byte descriptor asks.
  // Only the pack of a Paradox table is supported: the table name at 0,
  // "PARADOX" at 261, 0xFFFF at 620 and every other byte zero. Anything else
  // is kNotSupported and changes nothing. The table must not be open.
  Status RestructureTable(DatabaseHandle db, const unsigned char* descriptor);

  // Copies the table found by base name and driver type ("DBASE" or
  // "PARADOX") in the database's directory, with its family, to
  // `destination` + each file's extension. kTableExists when the
  // destination table exists and overwrite is off.
  Status CopyTable(DatabaseHandle db, bool overwrite, const std::string& source_base_name,
                   const std::string& driver_type, const std::string& destination);

  // The message text for a code. When the last failure that this engine
  // returned had that code, its detail (file, line, offset) is appended.
  std::string ErrorText(ResultCode code) const;

 private:
  struct OpenDatabaseState;
  struct OpenCursorState;

  Status Remember(Status status);
  Result<OpenCursorState*> ExclusiveCursor(CursorHandle cursor);
  Status RunOnCursor(OpenCursorState& state,
                     const std::function<Status(LockedTable&)>& operation);

  Env* env_;
  std::string config_path_;
  std::uint32_t next_handle_ = 1;
  std::map<DatabaseHandle, std::unique_ptr<OpenDatabaseState>> databases_;
  std::map<CursorHandle, std::unique_ptr<OpenCursorState>> cursors_;
  Status last_error_;
};

// Where the alias file is: $TABLESMITH_ENGINE_CONFIG if set, else
// $XDG_CONFIG_HOME/tablesmith/engine.ini, else ~/.config/tablesmith/engine.ini.
std::string DefaultConfigPath();

}  // namespace engine
