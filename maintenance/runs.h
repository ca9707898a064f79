// The pack, reindex and backup runs over the tables of one database.
//
// A run works through the table names of the list built by the alias
// selection, opens each table exclusively through the window's table
// component and calls the engine. It talks to the window only through
// RunHost, so tests can script every answer. Engine failures are reported
// per table and the run goes on; exceptions (a database that cannot
// connect, a table that another program holds) end the run after the table
// component has been restored, and none of the end-of-run steps happen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/database.h"
#include "platform/data/table.h"

namespace maintenance {

enum class MessageKind { kInformation, kError };

// What a run needs of the window.
class RunHost {
 public:
  virtual ~RunHost() = default;
  virtual void SetText(const std::string& text) = 0;  // the table in hand
  virtual void SetProgress(int position) = 0;         // 0 to 100
  // A Confirmation with Yes and No; true only for Yes.
  virtual bool Ask(const std::string& question) = 0;
  // A box with the OK button.
  virtual void ShowMessage(MessageKind kind, const std::string& text) = 0;
  // Lets the window process pending events once.
  virtual void ProcessMessages() = 0;
  // Enables the destination field, gives it the focus and returns its text.
  virtual std::string PrepareDestination() = 0;
  // Applies the window's control rules (after the mode was cleared).
  virtual void UpdateControls() = 0;
  // True once the user has asked to end the program: the run stops before
  // the next table.
  virtual bool StopRequested() = 0;
  // Runs one engine operation on a table. A window keeps itself painted
  // meanwhile, taking no clicks or keys until it ends; the default just runs it.
  virtual void Work(const std::function<void()>& operation) { operation(); }
};

// The window's members that a run works on.
struct RunState {
  data::Database& database;
  data::Table& table;
  std::unique_ptr<std::vector<std::string>>& table_list;
  std::uint8_t& pack;
  std::uint8_t& reindex;
  std::uint8_t& backup;
};

// Packs (pack == 1) or re-indexes (pack == 0) every table of the list.
// At a normal end the list is released, every mode flag is cleared (also one
// set while the run let events through) and host.UpdateControls() is called.
// REQUIRES: state.table_list holds a list; the table component is closed.
void PackTables(RunHost& host, RunState& state, std::uint8_t pack);

// Copies every table of the list into the destination directory. Ends as
// PackTables does.
// REQUIRES: as PackTables, and the destination text is not empty.
void BackupTables(RunHost& host, RunState& state);

// Only the letters a to z become A to Z.
std::string UpperAtoZ(std::string text);

// The per-table and batch texts, as the runs show them.
std::string BatchQuestion(const std::string& alias_name);
std::string TableQuestion(const std::string& prefix, const std::string& table_name);
std::string OverwriteQuestion(const std::string& table_name);

}  // namespace maintenance
