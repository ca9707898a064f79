#include "maintenance/runs.h"

#include <array>
#include <cstring>
#include <filesystem>

#include "maintenance/engine_interface.h"

namespace maintenance {

namespace {

constexpr char kBreak = '\r';

// Restores the table component's state saved before a table was opened:
// close, exclusive flag back, active state back.
void Restore(data::Table& table, bool saved_active, bool saved_exclusive) {
  table.SetActive(false);
  table.SetExclusive(saved_exclusive);
  table.SetActive(saved_active);
}

void OpenExclusively(data::Table& table) {
  table.SetActive(false);
  table.SetExclusive(true);
  table.SetActive(true);
}

std::string ErrorTextOf(ResultCode code) {
  std::array<char, kTextBufferSize> text{};
  ReadErrorText(code, text.data());
  return std::string(text.data(), strnlen(text.data(), text.size()));
}

// Closes the table component and restructures the table with the pack flag.
ResultCode PackParadoxTable(RunHost& host, data::Table& table,
                            std::array<unsigned char, kDescriptorSize>& descriptor) {
  // Closing detaches the table from its database component: note it first.
  data::Database* database = table.GetDatabase();
  if (table.Active()) table.SetActive(false);
  descriptor.fill(0);
  const std::string& name = table.TableName();
  std::memcpy(descriptor.data(), name.data(), std::min<std::size_t>(name.size(), 260));
  std::memcpy(descriptor.data() + kDescriptorDriverOffset, "PARADOX", 7);
  descriptor[kDescriptorPackFlagOffset] = 0xFF;
  descriptor[kDescriptorPackFlagOffset + 1] = 0xFF;
  const std::uint32_t db = database != nullptr ? database->Handle() : 0;
  ResultCode result = 0;
  host.Work([&] {
    result = RestructureTable(db, 1, descriptor.data(), nullptr, nullptr, nullptr, nullptr);
  });
  return result;
}

// Clears every mode flag, also one clicked while the run was in progress:
// the list that its Start would work through has just been released.
void ClearModes(RunState& state) {
  state.pack = 0;
  state.reindex = 0;
  state.backup = 0;
}

}  // namespace

std::string UpperAtoZ(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string BatchQuestion(const std::string& alias_name) {
  return "Tables in Database \"" + UpperAtoZ(alias_name) + " \" can be processed" + kBreak +
         "in a batch or individually" + kBreak + kBreak +
         "Do you want to process all tables in a batch?";
}

std::string TableQuestion(const std::string& prefix, const std::string& table_name) {
  return prefix + kBreak + kBreak + "\"" + UpperAtoZ(table_name) + "\" ?";
}

std::string OverwriteQuestion(const std::string& table_name) {
  return "File \"" + UpperAtoZ(table_name) + "\" exists in Destination Directory" + kBreak +
         kBreak + "OverWrite it?";
}

void PackTables(RunHost& host, RunState& state, std::uint8_t pack) {
  std::string prefix;
  if (state.pack != 0) {
    prefix = "Do you want to pack table";
  } else if (state.reindex != 0) {
    prefix = "Do you want to regenerate indexes for table";
  }

  const bool saved_connection = state.database.Connected();
  if (!saved_connection) state.database.SetConnected(true);

  bool batch = false;
  bool process = false;
  const std::vector<std::string>& tables = *state.table_list;
  const std::size_t count = tables.size();
  if (count > 1) {
    batch = process = host.Ask(BatchQuestion(state.database.AliasName()));
  }

  std::array<unsigned char, kDescriptorSize> descriptor{};
  data::Table& table = state.table;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = tables[i];
    host.SetText(name);
    host.SetProgress(static_cast<int>(i * 100 / count));
    host.ProcessMessages();
    if (host.StopRequested()) return;
    table.SetTableName(name);
    const bool saved_active = table.Active();
    const bool saved_exclusive = table.Exclusive();
    if (!batch) process = host.Ask(TableQuestion(prefix, name));
    if (!process) continue;

    table.DisableControls();
    ResultCode result = 0;
    try {
      OpenExclusively(table);
      if (pack == 1) {
        const std::string driver = GetTableType(table.Handle());
        if (driver == "PARADOX") {
          result = PackParadoxTable(host, table, descriptor);
        } else if (driver == "DBASE") {
          const std::uint32_t db = table.DBHandle(), cursor = table.Handle();
          host.Work([&] { result = PackTable(db, cursor, nullptr, nullptr, -1); });
        } else {
          host.ShowMessage(MessageKind::kInformation,
                           std::string("Only dBASE and Paradox tables ") + kBreak +
                               "can be packed or re-indexed");
        }
      } else {
        const std::uint32_t cursor = table.Handle();
        host.Work([&] { result = RegenerateIndexes(cursor); });
      }
      if (result != 0) host.ShowMessage(MessageKind::kError, ErrorTextOf(result));
    } catch (...) {
      Restore(table, saved_active, saved_exclusive);
      throw;
    }
    Restore(table, saved_active, saved_exclusive);
    table.EnableControls();
  }

  state.database.SetConnected(saved_connection);
  state.table_list.reset();
  host.SetProgress(0);
  host.SetText(pack == 1 ? "All Tables packed" : "Re-generating indexes completed");
  ClearModes(state);
  host.UpdateControls();
}

void BackupTables(RunHost& host, RunState& state) {
  bool overwrite = false;
  const bool saved_connection = state.database.Connected();
  if (!saved_connection) state.database.SetConnected(true);

  std::string destination = host.PrepareDestination();
  if (destination.empty() || destination.back() != '/') destination += '/';

  const std::vector<std::string>& tables = *state.table_list;
  const std::size_t count = tables.size();
  data::Table& table = state.table;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = tables[i];
    const bool saved_active = table.Active();
    const bool saved_exclusive = table.Exclusive();
    host.SetProgress(static_cast<int>(i * 100 / count));
    host.ProcessMessages();
    if (host.StopRequested()) return;
    host.SetText(name);
    table.SetTableName(name);
    const std::size_t dot = name.find('.');
    const std::string base = dot == std::string::npos ? std::string() : name.substr(0, dot);

    std::error_code ignored;
    if (std::filesystem::is_regular_file(destination + name, ignored)) {
      overwrite = host.Ask(OverwriteQuestion(name));
    }

    table.DisableControls();
    try {
      table.SetTableType(data::TTableType::ttDefault);
      OpenExclusively(table);
      const std::string driver = GetTableType(table.Handle());
      const std::string destination_name = destination + base;
      if (destination_name.size() >= kTextBufferSize) {
        // The engine takes names of at most 255 characters.
        host.ShowMessage(MessageKind::kError,
                         "Cannot copy table " + name + ": the destination name " +
                             destination_name + " is longer than 255 characters");
      } else {
        const std::uint32_t db = state.database.Handle();
        ResultCode result = 0;
        host.Work([&] {
          result = CopyTable(db, overwrite ? -1 : 0, base.c_str(), driver.c_str(),
                             destination_name.c_str());
        });
        if (result != 0) {
          const std::string text = ErrorTextOf(result);
          if (result != kTableExistsCode) host.ShowMessage(MessageKind::kError, text);
        }
      }
    } catch (...) {
      Restore(table, saved_active, saved_exclusive);
      throw;
    }
    Restore(table, saved_active, saved_exclusive);
    table.EnableControls();
  }

  state.database.SetConnected(saved_connection);
  state.table_list.reset();
  host.SetText("All Tables copied");
  host.SetProgress(0);
  ClearModes(state);
  host.UpdateControls();
}

}  // namespace maintenance
