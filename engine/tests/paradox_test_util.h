// Helpers for the Paradox driver tests: px-dump runs and a random keyed
// table with half-empty blocks, free blocks, secondary indexes and memos.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/env.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/db_table.h"
#include "engine/testing/paradox_writer.h"
#include "engine/table_ops.h"
#include "engine/tests/table_test_util.h"

namespace engine::testing {

// What px-dump says of a table.
struct PxDump {
  int exit_code = -1;
  std::string header;                // the {"_header": ...} line
  std::vector<std::string> records;  // one line per record
  std::string index;                 // the {"_index": ...} line, with --index
  std::string faults;                // standard error
};

inline PxDump RunPxDump(const std::string& table, bool index, const std::string& scratch) {
  PxDump dump;
  const std::string err = scratch + "/px-dump.err";
  std::vector<std::string> args;
  if (index) args.push_back("--index");
  args.push_back(table);
  const ToolRun run = RunTool(ToolPath("px-dump"), args, err);
  dump.exit_code = run.exit_code;
  for (const std::string& line : run.lines) {
    if (line.rfind("{\"_header\"", 0) == 0) {
      dump.header = line;
    } else if (line.rfind("{\"_index\"", 0) == 0) {
      dump.index = line;
    } else {
      dump.records.push_back(line);
    }
  }
  const auto bytes = ReadBytes(err);
  dump.faults.assign(bytes.begin(), bytes.end());
  return dump;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

inline bool HavePxDump() { return !ToolPath("px-dump").empty(); }

// Names another sort order in the header of a .DB or .Xnn: the id at 0x29
// and the name after the field numbers (what follows it moves along).
inline void SetSortOrder(std::vector<std::uint8_t>* header, std::uint8_t id,
                         const std::string& name) {
  std::vector<std::uint8_t>& h = *header;
  const std::size_t n = GetLe16(h.data() + 0x21);
  const std::uint8_t version = h[0x39];
  std::size_t at = paradox::FieldListOffset(version) + n * 6 + 4 + paradox::TableNameSize(version);
  for (std::size_t i = 0; i < n; ++i) paradox::TextAt(h, at, &at);
  at += n * 2;
  std::size_t end = 0;
  const std::string old = paradox::TextAt(h, at, &end);
  const std::size_t used = GetLe16(h.data() + 0x51);
  std::vector<std::uint8_t> rest(h.begin() + static_cast<std::ptrdiff_t>(end),
                                 h.begin() + static_cast<std::ptrdiff_t>(used));
  std::fill(h.begin() + static_cast<std::ptrdiff_t>(at), h.begin() + static_cast<std::ptrdiff_t>(used), 0);
  std::copy(name.begin(), name.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(rest.begin(), rest.end(), h.begin() + static_cast<std::ptrdiff_t>(at + name.size() + 1));
  PutLe16(h.data() + 0x51, static_cast<std::uint16_t>(used + name.size() - old.size()));
  h[0x29] = id;
}

// The same in the file `path`.
inline void SetSortOrder(const std::string& path, std::uint8_t id, const std::string& name) {
  std::vector<std::uint8_t> bytes = ReadBytes(path);
  SetSortOrder(&bytes, id, name);
  WriteBytes(path, bytes);
}

// A keyed table of `count` random records: ID (long, key), NAME (alpha),
// AMOUNT (number), CODE (short), NOTE (memo with a 12-byte leader). A
// third of its blocks are half empty and `free_blocks` blocks are free.
// Secondary indexes: NAME (.X02) and CODE + AMOUNT (.XG0).
inline paradox::KeyedTableSpec RandomKeyedSpec(std::uint32_t seed, std::uint32_t block_size,
                                               std::size_t count, std::uint16_t free_blocks) {
  using paradox::KeyedFieldType;
  paradox::KeyedTableSpec layout;
  layout.block_size = block_size;
  layout.seed = seed;
  layout.fields = {{"ID", KeyedFieldType::kLong, 0},
                 {"NAME", KeyedFieldType::kAlpha, 18},
                 {"AMOUNT", KeyedFieldType::kNumber, 0},
                 {"CODE", KeyedFieldType::kShort, 0},
                 {"NOTE", KeyedFieldType::kMemo, 12}};
  std::mt19937 random(seed);
  std::vector<int> ids(count * 3);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>(i) - static_cast<int>(count);
  std::shuffle(ids.begin(), ids.end(), random);
  static const char* const kWords[] = {"alder", "Birch", "cedar", "Damson", "elm", "fir", "Gum"};
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = kWords[random() % 7];
    name += std::to_string(random() % 1000);
    std::string note;
    if (random() % 3 == 0) note = std::string(5 + random() % 3000, static_cast<char>('a' + random() % 26));
    layout.records.push_back({std::to_string(ids[i]), random() % 10 == 0 ? "" : name,
                            std::to_string(static_cast<int>(random() % 20000) - 10000) + ".25",
                            std::to_string(random() % 50), note});
  }
  const std::uint32_t capacity = (block_size - 6) / (4 + 18 + 8 + 2 + 22);
  layout.fill = {static_cast<std::uint16_t>(capacity / 2), 0, 0};
  layout.free_blocks = free_blocks;
  layout.secondaries = {{{1}, "", true}, {{3, 2}, "codeamount", true}};
  return layout;
}

}  // namespace engine::testing
