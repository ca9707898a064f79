// Writing keyed Paradox tables (file type 0) for tests and the demo
// database: a .DB whose records sit in key order along a block chain that
// visits the file's blocks out of order, with blocks filled as asked and
// free blocks between them, so that a pack has real work to do; its .PX,
// any secondary indexes (.Xnn/.Ynn, .XGn/.YGn) and the memos' .MB.
//
// Values are text as a user types them: alpha as is, short and long
// integers and numbers in decimal, logical "T"/"F", memo any text; an empty
// string is a blank value. The records may come in any order: they are
// sorted by key, alpha fields by the collation of the table's sort order
// (bytewise where it has no model). Two records with one key are
// kInvalidParameter. Maintained secondary indexes get their entries, sorted
// the same way, which the engine's rebuild then reads as the family's own.
//
// The data files (.DB, .MB, .Xnn headers) replace an earlier family in one
// family commit, which also removes the earlier files the new family does
// not have; a failure before it leaves the earlier family as it was. The
// index files then come from the engine's index rebuild, a commit of its
// own: when that fails, the new table is in place and a reindex builds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine::paradox {

enum class KeyedFieldType : std::uint8_t {
  kAlpha = 0x01,
  kShort = 0x03,
  kLong = 0x04,
  kNumber = 0x06,
  kLogical = 0x09,
  kMemo = 0x0C,
};

struct KeyedFieldSpec {
  std::string name;
  KeyedFieldType type = KeyedFieldType::kLong;
  std::uint16_t length = 0;  // alpha: 1 to 255; memo: leader of 1 to 240
};

struct SecondarySpec {
  std::vector<std::uint16_t> fields;  // 0-based table fields, not of the key
  std::string name;                   // "" for a single-field .Xnn named after its field
  bool maintained = true;
  bool ignores_case = false;          // entries hold the alpha fields upper-cased
};

struct KeyedTableSpec {
  int level = 50;                 // 30, 35, 40, 50 or 70
  std::uint32_t block_size = 2048;
  std::vector<KeyedFieldSpec> fields;
  std::uint16_t key_fields = 1;   // the first fields form the key
  std::vector<std::vector<std::string>> records;
  // Records per block along the chain, used in turn (0 or past the
  // capacity: full). Empty: every block full.
  std::vector<std::uint16_t> fill;
  std::uint16_t free_blocks = 0;  // empty blocks on the free list
  std::uint32_t seed = 1;         // places the blocks in the file
  bool file_order = false;        // chain the blocks 1, 2, 3, ... instead
  std::vector<SecondarySpec> secondaries;
  // The sort order the headers name, its id and the code page.
  std::string sort_order = "ascii";
  std::uint8_t sort_order_id = 0;
  std::uint16_t code_page = 1252;
};

// Writes `path` (.DB) and its family.
Status WriteKeyedTable(Env& env, const std::string& path, const KeyedTableSpec& layout);

}  // namespace engine::paradox
