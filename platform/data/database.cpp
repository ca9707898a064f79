#include "platform/data/database.h"

#include <algorithm>

#include "engine/catalog.h"
#include "platform/data/db_error.h"
#include "platform/data/table.h"

namespace data {

namespace {
constexpr char kOpenDatabaseText[] = "Cannot perform this operation on an open database";
}

Database::Database(Session& session) : session_(session) { session_.AddDatabase(this); }

Database::~Database() {
  if (Connected()) {
    // Closing must not throw out of a destructor; the engine only fails on
    // a stale handle here.
    for (Table* table : std::vector<Table*>(tables_)) table->CloseFromDatabase();
    session_.Engine().CloseDatabase(handle_);
  }
  session_.RemoveDatabase(this);
}

void Database::SetAliasName(const std::string& alias_name) {
  if (alias_name == alias_name_) return;
  if (Connected()) throw EDatabaseError(kOpenDatabaseText);
  alias_name_ = alias_name;
}

void Database::SetDatabaseName(const std::string& database_name) {
  if (database_name == database_name_) return;
  if (Connected()) throw EDatabaseError(kOpenDatabaseText);
  database_name_ = database_name;
}

void Database::SetConnected(bool connected) {
  if (connected == Connected()) return;
  engine::Engine& engine = session_.Engine();
  if (!connected) {
    for (Table* table : std::vector<Table*>(tables_)) table->CloseFromDatabase();
    tables_.clear();
    engine::DatabaseHandle handle = handle_;
    handle_ = 0;
    Check(engine.CloseDatabase(handle));
    return;
  }

  const std::string alias_name = alias_name_.empty() ? database_name_ : alias_name_;
  if (login_prompt_) {
    for (const engine::Alias& alias : CheckResult(engine.Aliases())) {
      if (!engine::EqualsIgnoreCase(alias.name, alias_name) || alias.user_name.empty()) continue;
      std::string user_name = alias.user_name;
      std::string password;
      const Session::LoginHandler& ask = session_.GetLoginHandler();
      const std::string shown_name = database_name_.empty() ? alias_name : database_name_;
      if (ask && !ask(shown_name, user_name, password)) {
        throw EDatabaseError("Login cancelled for database " + shown_name);
      }
      break;
    }
  }
  handle_ = CheckResult(engine.OpenDatabase(alias_name));
}

void Database::AttachTable(Table* table) {
  if (std::find(tables_.begin(), tables_.end(), table) == tables_.end()) tables_.push_back(table);
}

void Database::DetachTable(Table* table) {
  tables_.erase(std::remove(tables_.begin(), tables_.end(), table), tables_.end());
}

}  // namespace data
