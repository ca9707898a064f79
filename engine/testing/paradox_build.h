// Building Paradox files for the test writers and the benchmarks: the header
// of the .DB layout, which a table and its secondary index data files
// (.Xnn/.XGn) share, data block heads and the values records hold. The byte
// layouts are in paradox/db_header.h and paradox/px_format.h; the engine
// itself only ever rewrites headers it has read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/paradox/db_header.h"

namespace engine::paradox {

// One entry of a header's field list.
struct HeaderField {
  std::uint8_t type = kTypeAlpha;
  std::uint8_t size = 0;  // the bytes in the record; BCD: the decimals
  std::string name;
};

struct DbHeaderSpec {
  int level = 50;  // 30, 35, 40, 50 or 70
  std::uint8_t file_type = kFileTypeNotKeyed;
  std::uint32_t block_size = 2048;
  std::vector<HeaderField> fields;
  std::uint16_t key_fields = 0;
  std::string file_name;                     // the table name area: the file's own name
  std::vector<std::uint16_t> field_numbers;  // one a field; empty: 1 to n
  std::string label;                         // after the sort order name: a composite's name
  std::uint8_t indexed_field = 0;            // .Xnn: the indexed field's number
  std::uint32_t record_count = 0;
  std::uint16_t used_blocks = 0;
  std::uint16_t file_blocks = 0;  // also the block count at 0x3A
  std::uint16_t first_block = 0;
  std::uint16_t last_block = 0;
  std::uint16_t first_free_block = 0;
  std::uint8_t change_count = 1;   // the byte at 0x2D; 0x2E holds 1
  std::uint32_t update_time = 0;   // seconds since 1970, in the data header of 4.0 and later
  std::uint32_t min_size = 0;      // the header takes at least this many bytes
  std::string sort_order = "ascii";  // the name after the field numbers
  std::uint8_t sort_order_id = 0;    // the byte at 0x29
  std::uint16_t code_page = 1252;    // in the data header of 4.0 and later
};

// Ok for a level and block size that Paradox files have, else
// kInvalidParameter.
Status CheckLevelAndBlockSize(int level, std::uint32_t block_size);

// The header: whole 2 KB units, zero past what it holds. The constant
// bytes are those of the native programs' tables.
// Failure: kInvalidParameter for a level or block size no file has, field
// numbers not one a field, or a header that passes 0xFFFF bytes.
Result<std::vector<std::uint8_t>> BuildDbHeader(const DbHeaderSpec& layout);

// The head of a data block: next and previous block (0: none) and the
// add-data size for `records` records, minus one record when it is empty.
void PutBlockHead(std::uint8_t* block, std::uint16_t next, std::uint16_t previous,
                  std::uint32_t records, std::uint16_t record_size);

// Values as records store them, so that their bytes sort like the values:
// big-endian with the sign bit flipped; a negative number has every bit
// flipped. All zero bytes is the blank value, so the lowest short and long
// integers cannot be stored. A date is a long integer: days from
// 0001-01-01, which is day 1.
void PutShortValue(std::uint8_t* p, std::int16_t value);
void PutLongValue(std::uint8_t* p, std::int32_t value);
void PutNumberValue(std::uint8_t* p, double value);  // -0 is stored as 0
void PutLogicalValue(std::uint8_t* p, bool value);

}  // namespace engine::paradox
