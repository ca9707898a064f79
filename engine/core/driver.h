// What the engine knows of a table format: the Driver interface, the table
// description every driver gives, and a table held for maintenance.
//
// Each format is a folder (dbase/, paradox/) whose driver makes one Driver
// of its operations and depends only on base/, storage/ and this header.
// drivers.cpp registers them. The engine finds the driver of a table by
// asking each whether the table's header is its own (ChooseDriver). A
// driver's operations keep the contracts of table_ops.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/core/engine_options.h"

namespace engine {

struct FieldInfo {
  std::string name;
  char type = 0;            // dBASE: 'C','N','F','D','L','M',...; Paradox: field type byte
  std::uint16_t length = 0; // bytes in the record
  std::uint8_t decimals = 0;
  std::uint8_t flags = 0;   // Visual FoxPro: 0x01 system, 0x02 may be null, 0x04 binary
  // Visual FoxPro: the whole name that the table's database container
  // gives a field whose header name is cut to 10 characters ("" when none).
  std::string long_name = {};
};

struct TableDescription {
  // The driver type name of the format that the header holds: "DBASE",
  // "PARADOX", ...
  const char* type_name = "";
  // dBASE: 3, 4 (also 5) or 7. Paradox: 30, 35, 40, 50 or 70.
  int level = 0;
  std::uint8_t version_byte = 0;
  std::uint32_t record_count = 0;    // as the header states it
  std::uint32_t record_length = 0;
  std::uint32_t header_length = 0;
  std::vector<FieldInfo> fields;
  // dBASE
  bool has_memo = false;              // version byte says a .DBT belongs to it
  bool has_production_index = false;  // byte 28: an .MDX belongs to it
  std::uint8_t language_driver = 0;   // the id at byte 29
  std::string language_driver_name;   // level 7: the name at offset 32, "" when none
  // Paradox
  std::uint8_t file_type = 0;         // 0 keyed (.PX), 2 not keyed
  std::uint32_t block_size = 0;       // bytes per data block
  std::uint16_t key_field_count = 0;
  bool encrypted = false;
};

class Driver;

// A table held exclusively for maintenance: the table file open and locked,
// its driver, what its header says, and the knobs its operations run with.
// An operation that replaces the table file leaves `file` and `description`
// for the new one.
struct LockedTable {
  std::string path;  // the table file (.DBF / .DB), as given
  const Driver* driver = nullptr;
  std::unique_ptr<File> file;  // holds the exclusive lock
  TableDescription description;
  EngineOptions options;
};

// One index file of a family and what it holds.
struct IndexSummary {
  std::string file;                 // name as on disk
  std::vector<std::string> tags;    // "NAME: expression" per tag / index
  // Whose it is, for an index file that the table's header and companions
  // do not name ("this table", "CUSTOMER.DBF", ...); "" for the family's own.
  std::string owner;
};

struct FamilyInfo {
  TableDescription description;
  std::vector<std::string> files;   // the family, names as on disk, table first
  std::vector<IndexSummary> indexes;
  std::uint64_t live_records = 0;   // records not marked deleted (dBASE), all (Paradox)
  // The order of the table's character keys: what its header names and the
  // order used ("ANSIINTL, modelled as PXW_INTL"; "" when the header tells
  // none), and whether a model holds it.
  std::string sort_order;
  bool sort_order_modelled = true;
};

// Every table header fits in this many bytes: both formats keep its length
// in 16 bits.
inline constexpr std::size_t kMaxHeaderBytes = 0xFFFF;

// The first bytes of `file`, up to kMaxHeaderBytes (fewer when the file is
// shorter), and its size.
struct HeaderBytes {
  std::vector<std::uint8_t> bytes;
  std::uint64_t file_size = 0;
};
Result<HeaderBytes> ReadHeaderBytes(File& file);

// What a driver is made of: its names and its operations.
struct DriverParts {
  const char* name;             // the driver type name: "DBASE", "PARADOX"
  const char* table_extension;  // of its table files, upper case, no dot
  // Another extension its table files may have ("DBC"), or null.
  const char* other_table_extension;
  // True when the header's marks (a version byte, a file type) say that the
  // table at `table_path` is of this format. Only marks are looked at; the
  // probe checks the rest. Where the header alone cannot tell, the files
  // beside the table may decide.
  bool (*claims)(Env& env, const std::string& table_path, const HeaderBytes& header);
  // True for an extension (any case) that ties a file to a table of this
  // format by its base name, the table's own included. Files with names of
  // their own (.NDX) are not.
  bool (*is_companion_extension)(const std::string& extension);
  // Checks the header (see table_probe.h) and says what it holds.
  Result<TableDescription> (*probe)(const std::string& table_path, const HeaderBytes& header);
  // The family's files as they are on disk, table first: paths in the
  // table's directory (the table as given). A companion that the table
  // names and that is missing is kFileNotFound naming it.
  Result<std::vector<std::string>> (*family_files)(Env& env, const std::string& table_path);
  Result<FamilyInfo> (*describe)(Env& env, LockedTable& table);
  Status (*pack)(Env& env, LockedTable& table, bool regenerate_indexes);
  Status (*reindex)(Env& env, LockedTable& table);
  Status (*check)(Env& env, LockedTable& table, std::vector<std::string>* findings);
};

// A table format, as the engine sees it. Each driver makes one.
class Driver {
 public:
  explicit constexpr Driver(const DriverParts& parts) : parts_(parts) {}

  const char* Name() const { return parts_.name; }
  const char* TableExtension() const { return parts_.table_extension; }
  const char* OtherTableExtension() const { return parts_.other_table_extension; }
  // True for an extension (any case) that its table files have.
  bool IsTableExtension(const std::string& extension) const;
  bool IsCompanionExtension(const std::string& extension) const {
    return parts_.is_companion_extension(extension);
  }
  bool Claims(Env& env, const std::string& table_path, const HeaderBytes& header) const {
    return parts_.claims(env, table_path, header);
  }
  Result<TableDescription> Probe(const std::string& table_path, const HeaderBytes& header) const {
    return parts_.probe(table_path, header);
  }
  // Reads the header of the open table file and checks it.
  Result<TableDescription> Probe(File& file) const;
  Result<std::vector<std::string>> FamilyFiles(Env& env, const std::string& table_path) const {
    return parts_.family_files(env, table_path);
  }
  Result<FamilyInfo> Describe(Env& env, LockedTable& table) const {
    return parts_.describe(env, table);
  }
  Status Pack(Env& env, LockedTable& table, bool regenerate_indexes) const {
    return parts_.pack(env, table, regenerate_indexes);
  }
  Status Reindex(Env& env, LockedTable& table) const { return parts_.reindex(env, table); }
  Status Check(Env& env, LockedTable& table, std::vector<std::string>* findings) const {
    return parts_.check(env, table, findings);
  }

 private:
  DriverParts parts_;
};

// Opens `path`, locks it exclusively (kTableBusy while another holder has
// it open), finishes an interrupted commit of its family, chooses its
// driver and checks the header once. A name without the table extension of
// a registered driver is kUnknownTableType.
Result<LockedTable> LockTable(Env& env, const std::string& path,
                              const EngineOptions& options = {});

// The registered drivers (drivers.cpp), and lookups among them.
const std::vector<const Driver*>& Drivers();
// The driver of the table file at `path` whose first bytes are `header`:
// the first registered driver that claims it. When none does, the first
// whose table extension the name has, so that its probe says what is wrong
// with the header; kUnknownTableType naming the file when none has.
Result<const Driver*> ChooseDriver(Env& env, const std::string& path, const HeaderBytes& header);
// Reads the header of the open table file, chooses its driver and probes
// the header with it.
struct ProbedTable {
  const Driver* driver = nullptr;
  TableDescription description;
};
Result<ProbedTable> ProbeTableFile(Env& env, const std::string& path, File& file);
// True when a file of this name could be a table: its extension is the
// table extension of a registered driver, in any case.
bool HasTableExtension(const std::string& name);
// By type name ("DBASE"); null when none.
const Driver* DriverNamed(const std::string& name);

}  // namespace engine
