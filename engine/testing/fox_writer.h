// Builds FoxPro and Visual FoxPro tables with their .FPT memo files, byte
// for byte, for tests, fuzz seeds and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace engine::testing {

struct FoxField {
  std::string name;
  char type = 'C';
  std::uint8_t length = 10;
  std::uint8_t decimals = 0;
  std::uint8_t flags = 0;  // 0x02 may be null, 0x04 binary, 0x0C autoincrement
  std::uint32_t next_value = 0;  // autoincrement
  std::uint8_t step = 0;
};

struct FoxRecord {
  bool deleted = false;
  // One per field: the field's bytes (padded with blanks, or zeros for the
  // binary types) or, for a memo field, the memo's text ("" for none).
  std::vector<std::string> values;
};

struct FoxTable {
  std::uint8_t version = 0x30;
  std::uint8_t code_page = 0x03;
  bool structural_index_flag = false;
  std::string backlink;  // Visual FoxPro: the .DBC's name, zero-padded to 263 bytes
  std::vector<FoxField> fields;
  std::vector<FoxRecord> records;
  std::uint16_t block_size = 64;
  // Memos that no record points to, written between the others: a pack
  // drops them.
  std::vector<std::string> orphan_memos;
  bool end_mark = true;
};

struct FoxFiles {
  std::string dbf;
  std::string fpt;  // empty when the table has no memo field
};

FoxFiles BuildFoxTable(const FoxTable& table);

// A tag of a new .CDX.
struct FoxTag {
  FoxTag(std::string name, std::string expression, std::uint16_t key_length = 10,
         std::uint8_t options = 0x60, std::string filter = "", bool descending = false)
      : name(std::move(name)), expression(std::move(expression)), key_length(key_length),
        options(options), filter(std::move(filter)), descending(descending) {}
  std::string name;
  std::string expression;
  std::uint16_t key_length;
  std::uint8_t options;  // compact, compound; 0x01 unique, 0x04 candidate, 0x08 FOR
  std::string filter;
  bool descending;
};

// A structural .CDX with these tags and no entries: a reindex fills it.
std::vector<std::uint8_t> EmptyCdx(const std::vector<FoxTag>& tags);
// A compact .IDX of `tag` (its name unused) with no entries; `collation`
// names its order at byte 494 ("" for MACHINE).
std::vector<std::uint8_t> EmptyIdx(const FoxTag& tag, const std::string& collation = "");
// FoxBASE's old uncompressed .IDX of `tag` (name, options and descending
// unused but for the FOR bit) with no entries.
std::vector<std::uint8_t> EmptyOldIdx(const FoxTag& tag);

// The four bytes of an integer field, the eight of a currency (value times
// 10,000) and of a datetime (Julian day and milliseconds).
std::string FoxInteger(std::int32_t value);
std::string FoxCurrency(std::int64_t ten_thousandths);
std::string FoxDateTime(std::uint32_t julian_day, std::uint32_t milliseconds);

}  // namespace engine::testing
