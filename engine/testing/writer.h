// Creating simple tables of both kinds, for tests and the demo database.
//
// Values are given as text, one string per field, in the form a user would
// type them: 'C' text, 'N'/'F' decimal numbers ("12.50"), 'D' dates as
// YYYYMMDD, 'L' "T"/"F", 'M' the memo's text. An empty string is an empty
// value. A value that does not fit its field is kInvalidParameter.
// The files go into place together through the family commit
// (storage/family_commit.h): after a failure none of them is there, unless
// the commit was already decided, which the next open of the table
// finishes. An existing file at one of the paths is kTableExists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine {

struct FieldSpec {
  std::string name;
  char type = 'C';
  std::uint16_t length = 0;  // dBASE field length; Paradox alpha length
  std::uint8_t decimals = 0;
};

struct RecordSpec {
  std::vector<std::string> values;
  bool deleted = false;  // dBASE only: the record carries the deletion flag
};

struct DbaseTableSpec {
  int level = 3;  // 3 or 4 (0x03/0x83 or 0x03/0x8B)
  std::uint8_t language_driver = 0;
  std::vector<FieldSpec> fields;
  std::vector<RecordSpec> records;
  std::uint16_t memo_block_size = 512;  // level 4 .DBT block size
};

// Writes `path` (a .DBF), and its .DBT when a field has type 'M'.
Status WriteDbaseTable(Env& env, const std::string& path, const DbaseTableSpec& layout);

// The bytes of an empty Clipper .NTX with `key` (and `filter`) of `length`
// bytes, as Clipper writes one for an empty table: the header page and an
// empty root page.
std::vector<std::uint8_t> EmptyNtx(const std::string& key, std::uint16_t length,
                                   const std::string& filter = "", std::uint16_t decimals = 0,
                                   bool descending = false);

// Paradox field types the writer knows.
enum class ParadoxFieldType : std::uint8_t {
  kAlpha = 0x01,
  kDate = 0x02,
  kShort = 0x03,
  kLong = 0x04,
  kNumber = 0x06,
  kLogical = 0x09,
};

struct ParadoxFieldSpec {
  std::string name;
  ParadoxFieldType type = ParadoxFieldType::kAlpha;
  std::uint16_t length = 0;  // alpha only; other types have fixed sizes
};

struct ParadoxTableSpec {
  int level = 50;  // 30, 35, 40, 50 or 70
  std::uint32_t block_size = 2048;
  std::vector<ParadoxFieldSpec> fields;
  std::vector<std::vector<std::string>> records;
};

// Writes `path` (a .DB) as a table without a key (file type 2).
Status WriteParadoxTable(Env& env, const std::string& path, const ParadoxTableSpec& layout);

}  // namespace engine
