// Recognising a table from its header.
//
// ProbeTable reads the header of a .DBF or .DB file, checks it against the
// file's real length and returns what it says. It only reads. A truncated or
// inconsistent header gives kCorruptHeader, a version byte it does not know
// kUnsupportedVersion (kUnknownTableType when the bytes are no table of the
// expected kind at all); the detail names the file, the offset and the fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine {

enum class TableKind { kDbase, kParadox };

struct FieldInfo {
  std::string name;
  char type = 0;            // dBASE: 'C','N','F','D','L','M',...; Paradox: field type byte
  std::uint16_t length = 0; // bytes in the record
  std::uint8_t decimals = 0;
};

struct TableDescription {
  TableKind kind = TableKind::kDbase;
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
  std::uint8_t language_driver = 0;
  // Paradox
  std::uint8_t file_type = 0;         // 0 keyed (.PX), 2 not keyed
  std::uint32_t block_size = 0;       // bytes per data block
  std::uint16_t key_field_count = 0;
  bool encrypted = false;
};

// REQUIRES: `file` is open for reading. `kind` is what the extension says.
Result<TableDescription> ProbeTable(File& file, TableKind kind);

// The driver type name of a kind: "DBASE" or "PARADOX".
const char* DriverName(TableKind kind);

}  // namespace engine
