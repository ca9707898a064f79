// The table component: one table of a database, opened shared or exclusively.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"
#include "platform/data/session.h"

namespace data {

class Database;

enum class TTableType { ttDefault, ttParadox, ttDBase };

class Table {
 public:
  explicit Table(Session& session = Session::Default());
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The properties below raise EDatabaseError when changed while open.
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);
  const std::string& TableName() const { return table_name_; }
  void SetTableName(const std::string& name);
  TTableType TableType() const { return table_type_; }
  void SetTableType(TTableType type);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive);

  bool Active() const { return cursor_ != 0; }
  // Opening finds the database component of the session with this
  // DatabaseName (connecting it if needed) or, when there is none, opens the
  // alias of that name for the table alone; then opens the table shared or
  // exclusively. Failures raise EDBEngineError and leave the table closed.
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // The engine's cursor handle; 0 while closed.
  engine::CursorHandle Handle() const { return cursor_; }
  // The database handle the table was opened through; 0 while closed.
  engine::DatabaseHandle DBHandle() const;
  // The database component the open table is attached to. Closing the table
  // detaches it, so this is null while the table is closed.
  Database* GetDatabase() const { return database_; }

  // Updates to data-aware controls: counted suspension.
  void DisableControls() { ++disable_count_; }
  void EnableControls() {
    if (disable_count_ > 0) --disable_count_;
  }
  bool ControlsDisabled() const { return disable_count_ > 0; }

  // Called by the database component when it disconnects.
  void CloseFromDatabase();

 private:
  void CheckInactive() const;

  Session& session_;
  std::string database_name_;
  std::string table_name_;
  TTableType table_type_ = TTableType::ttDefault;
  bool exclusive_ = false;
  engine::CursorHandle cursor_ = 0;
  Database* database_ = nullptr;
  std::unique_ptr<Database> own_database_;
  int disable_count_ = 0;
};

}  // namespace data
