// The default session, the database component and the table component.
//
// These stand where a component library's data-access layer stood: small
// objects with properties (AliasName, DatabaseName, Connected, TableName,
// Exclusive, Active, ...) over the engine's handles. Every failed engine
// call raises EDBEngineError; misuse (changing a property of an open
// component, a cancelled login) raises EDatabaseError. Not thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace data {

class Database;

class Session {
 public:
  // Asked for a user name and password before a database whose alias has a
  // USER NAME connects. `user_name` comes in preset with the alias's value.
  // Returns false when the user cancels.
  using LoginHandler = std::function<bool(const std::string& database_name,
                                          std::string& user_name, std::string& password)>;

  Session(engine::Engine* engine, std::string name);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session named "Default" over engine::Engine::Default().
  static Session& Default();

  const std::string& SessionName() const { return name_; }
  engine::Engine& Engine() { return *engine_; }
  // Points the session at another engine (tests). Not while databases are open.
  void SetEngine(engine::Engine* engine) { engine_ = engine; }

  void SetLoginHandler(LoginHandler handler) { login_handler_ = std::move(handler); }
  const LoginHandler& GetLoginHandler() const { return login_handler_; }

  // The alias names of the engine's configuration, in its order.
  std::vector<std::string> GetAliasNames();

  // The table names of a database: a connected database component of that
  // DatabaseName if there is one, else the alias of that name. `pattern`
  // ("" or "*" for all) matches names case-insensitively with * and ?.
  // With `extensions` names keep their extension. File databases hold no
  // system tables, so `system_tables` only widens nothing.
  std::vector<std::string> GetTableNames(const std::string& database_name,
                                         const std::string& pattern, bool extensions,
                                         bool system_tables);

  // Database components register themselves here.
  void AddDatabase(Database* database);
  void RemoveDatabase(Database* database);
  // The database component with that DatabaseName (case-insensitive), or null.
  Database* FindDatabase(const std::string& database_name) const;

 private:
  engine::Engine* engine_;
  std::string name_;
  LoginHandler login_handler_;
  std::vector<Database*> databases_;
};

}  // namespace data
