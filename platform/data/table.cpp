#include "platform/data/table.h"

#include "platform/data/database.h"
#include "platform/data/db_error.h"

namespace data {

Table::Table(Session& session) : session_(session) {}

Table::~Table() { CloseFromDatabase(); }

void Table::CheckInactive() const {
  if (Active()) throw EDatabaseError("Cannot perform this operation on an open dataset");
}

void Table::SetDatabaseName(const std::string& name) {
  if (name == database_name_) return;
  CheckInactive();
  database_name_ = name;
}

void Table::SetTableName(const std::string& name) {
  if (name == table_name_) return;
  CheckInactive();
  table_name_ = name;
}

void Table::SetTableType(TTableType type) {
  if (type == table_type_) return;
  CheckInactive();
  table_type_ = type;
}

void Table::SetExclusive(bool exclusive) {
  if (exclusive == exclusive_) return;
  CheckInactive();
  exclusive_ = exclusive;
}

engine::DatabaseHandle Table::DBHandle() const {
  return database_ != nullptr ? database_->Handle() : 0;
}

void Table::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    CloseFromDatabase();
    return;
  }

  Database* database = session_.FindDatabase(database_name_);
  if (database == nullptr) {
    own_database_ = std::make_unique<Database>(session_);
    own_database_->SetLoginPrompt(false);
    own_database_->SetAliasName(database_name_);
    database = own_database_.get();
  }
  try {
    database->Open();
  } catch (...) {
    own_database_.reset();
    throw;
  }

  engine::TableType type = engine::TableType::kDefault;
  if (table_type_ == TTableType::ttParadox) type = engine::TableType::kParadox;
  if (table_type_ == TTableType::ttDBase) type = engine::TableType::kDbase;
  engine::Result<engine::CursorHandle> cursor = session_.Engine().OpenTable(
      database->Handle(), table_name_, type,
      exclusive_ ? engine::ShareMode::kExclusive : engine::ShareMode::kShared);
  if (!cursor.IsOk()) {
    own_database_.reset();
    Check(cursor.status());
  }
  cursor_ = cursor.Value();
  database_ = database;
  database_->AttachTable(this);
}

void Table::CloseFromDatabase() {
  if (cursor_ != 0) {
    session_.Engine().CloseCursor(cursor_);
    cursor_ = 0;
  }
  if (database_ != nullptr) {
    database_->DetachTable(this);
    database_ = nullptr;
  }
  own_database_.reset();
}

}  // namespace data
