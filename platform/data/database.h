// The database component: one connection to the database of an alias.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/data/session.h"

namespace data {

class Table;

class Database {
 public:
  explicit Database(Session& session = Session::Default());
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Session& GetSession() const { return session_; }

  const std::string& AliasName() const { return alias_name_; }
  // Raises EDatabaseError when a different name is set while connected.
  void SetAliasName(const std::string& alias_name);

  const std::string& DatabaseName() const { return database_name_; }
  // Raises EDatabaseError when a different name is set while connected.
  void SetDatabaseName(const std::string& database_name);

  bool LoginPrompt() const { return login_prompt_; }
  void SetLoginPrompt(bool on) { login_prompt_ = on; }

  bool Connected() const { return handle_ != 0; }
  // Connecting opens the alias's database (AliasName, or DatabaseName when
  // there is no alias name). When the alias has a USER NAME and the login
  // prompt is on, the session's login handler is asked first; a cancel
  // raises EDatabaseError. Disconnecting closes the tables opened through it.
  void SetConnected(bool connected);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  // The engine's database handle; 0 while not connected.
  engine::DatabaseHandle Handle() const { return handle_; }

  // Tables opened through this database attach themselves while open.
  void AttachTable(Table* table);
  void DetachTable(Table* table);

 private:
  Session& session_;
  std::string alias_name_;
  std::string database_name_;
  bool login_prompt_ = true;
  engine::DatabaseHandle handle_ = 0;
  std::vector<Table*> tables_;
};

}  // namespace data
