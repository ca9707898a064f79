// The B-tree of a .PX or .Ynn file (entry layout in px_format.h): writing
// one from its level-1 entries, and walking one to check it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/paradox/blocks.h"
#include "engine/paradox/key_order.h"
#include "engine/base/status.h"

namespace engine::paradox {

struct IndexTreeShape {
  std::uint16_t blocks = 0;   // index blocks written, numbered 1..blocks
  std::uint16_t root = 0;     // 0 for an empty index
  std::uint8_t levels = 0;    // 0 for an empty index
  std::uint32_t entries = 0;  // entries on every level
};

// Builds the tree bottom-up while the level-1 entries arrive in key order:
// each level keeps one open block; a full block is written and gives the
// level above an entry with its first key, its number and the records
// under it. Blocks of one level are chained in key order. Counts above
// 65535 are stored as 65535.
class IndexTreeWriter {
 public:
  // `out` must outlive the writer; blocks go after `header_size` bytes.
  IndexTreeWriter(File& out, std::uint32_t header_size, std::uint32_t block_size,
                  std::uint16_t key_size);

  // One level-1 entry: the first key of data block `block`, which holds `count` records.
  Status Add(const std::uint8_t* key, std::uint16_t block, std::uint32_t count);
  // Writes the open blocks. REQUIRES: called once, after the last Add.
  Result<IndexTreeShape> Finish();

 private:
  struct Level {
    std::vector<std::uint8_t> block;  // the open block
    std::uint32_t count = 0;          // entries in it
    std::uint16_t number = 0;         // its block number
    std::uint16_t previous = 0;       // the block before it on this level
    std::uint64_t records = 0;        // records under its entries
  };
  Status AddAt(std::size_t level, const std::uint8_t* key, std::uint16_t block,
               std::uint64_t count);
  Status WriteOpen(Level& level, std::uint16_t next);

  File& out_;
  std::uint32_t header_size_;
  std::uint32_t block_size_;
  std::uint16_t key_size_;
  std::uint16_t entry_size_;
  std::uint32_t capacity_;
  std::vector<Level> levels_;
  std::uint16_t blocks_ = 0;
  std::uint32_t entries_ = 0;
};

// One level-1 entry met while walking a tree.
using IndexEntryVisitor =
    std::function<Status(const std::uint8_t* key, std::uint16_t block, std::uint16_t count)>;

// Walks the tree of an index file from `root` down `levels` levels and
// hands every level-1 entry to `visit`, in order. Fails with kCorruptIndex
// naming the file and offset: a block outside the file or reached twice, an
// empty index block, an entry count above a level that differs from the
// entries below it, an entry key above the first key of its child (where
// `order` knows), or entries that do not ascend (same).
Status WalkIndexTree(File& file, const std::string& path, const BlockFileHeader& header,
                     std::uint16_t root, std::uint8_t levels, const KeyOrder& order,
                     const IndexEntryVisitor& visit);

// Reads the root block and level count of an index header.
std::uint16_t IndexRoot(const std::uint8_t* header);
std::uint8_t IndexLevels(const std::uint8_t* header);

}  // namespace engine::paradox
