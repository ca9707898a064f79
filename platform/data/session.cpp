#include "platform/data/session.h"

#include <algorithm>
#include <fnmatch.h>

#include "engine/catalog.h"
#include "platform/data/database.h"
#include "platform/data/db_error.h"

namespace data {

Session::Session(engine::Engine* engine, std::string name)
    : engine_(engine), name_(std::move(name)) {}

Session& Session::Default() {
  static Session session(&engine::Engine::Default(), "Default");
  return session;
}

std::vector<std::string> Session::GetAliasNames() {
  std::vector<std::string> names;
  for (const engine::Alias& alias : CheckResult(engine_->Aliases())) names.push_back(alias.name);
  return names;
}

std::vector<std::string> Session::GetTableNames(const std::string& database_name,
                                                const std::string& pattern, bool extensions,
                                                bool /*system_tables*/) {
  std::vector<std::string> files;
  Database* database = FindDatabase(database_name);
  if (database != nullptr && database->Connected()) {
    files = CheckResult(engine_->ListTables(database->Handle()));
  } else {
    engine::DatabaseHandle handle = CheckResult(engine_->OpenDatabase(database_name));
    engine::Result<std::vector<std::string>> listed = engine_->ListTables(handle);
    engine_->CloseDatabase(handle);
    files = CheckResult(std::move(listed));
  }

  std::vector<std::string> names;
  const bool all = pattern.empty() || pattern == "*";
  for (const std::string& file : files) {
    if (!all && fnmatch(pattern.c_str(), file.c_str(), FNM_CASEFOLD) != 0) continue;
    names.push_back(extensions ? file : engine::StripExtension(file));
  }
  return names;
}

void Session::AddDatabase(Database* database) { databases_.push_back(database); }

void Session::RemoveDatabase(Database* database) {
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

Database* Session::FindDatabase(const std::string& database_name) const {
  if (database_name.empty()) return nullptr;
  for (Database* database : databases_) {
    if (engine::EqualsIgnoreCase(database->DatabaseName(), database_name)) return database;
  }
  return nullptr;
}

}  // namespace data
