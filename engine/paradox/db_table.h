// A .DB table as the maintenance operations see it: its header bytes, what
// they say, where each field lies in a record, and the order of its key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/key_order.h"
#include "engine/base/status.h"
#include "engine/core/driver.h"

namespace engine::paradox {

struct DbTable {
  std::string path;
  std::uint64_t file_size = 0;
  std::vector<std::uint8_t> header;       // the whole header, header_size bytes
  TableDescription description;
  BlockFileHeader blocks;
  std::vector<std::uint32_t> field_offsets;  // of each field in a record
  std::uint32_t key_size = 0;             // bytes of the primary key fields
  std::uint8_t sort_order_id = 0;
  std::string sort_order_name;            // "" when the header has none
  // The collation the sort order names; nullptr when it has no model.
  const collation::Collation* collation = nullptr;
  KeyOrder key_order;                     // of the primary key

  bool Keyed() const { return description.file_type == 0; }
};

// Reads and checks the header of the .DB open in `file`: the table header
// (ParseDbHeader) and its block geometry (ParseBlockFileHeader). Failures
// name `path` and the offset.
Result<DbTable> LoadDbTable(File& file, const std::string& path);

// The zero-terminated text at `at` within `bytes` ("" when none ends there).
std::string TextAt(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t* end);

}  // namespace engine::paradox
