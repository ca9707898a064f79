// Index trees of .PX and .Ynn files; the entry layout is in px_format.h.
#include "engine/paradox/index_tree.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/px_format.h"

namespace engine::paradox {
namespace {

std::string N(std::uint64_t v) { return std::to_string(v); }

std::uint16_t Saturated(std::uint64_t count) {
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF));
}

}  // namespace

std::uint16_t IndexRoot(const std::uint8_t* header) { return GetLe16(header + kIndexRootOffset); }
std::uint8_t IndexLevels(const std::uint8_t* header) { return header[kIndexLevelsOffset]; }

IndexTreeWriter::IndexTreeWriter(File& out, std::uint32_t header_size, std::uint32_t block_size,
                                 std::uint16_t key_size)
    : out_(out),
      header_size_(header_size),
      block_size_(block_size),
      key_size_(key_size),
      entry_size_(static_cast<std::uint16_t>(key_size + kIndexEntryTailSize)),
      capacity_((block_size - kBlockHeaderSize) / (key_size + kIndexEntryTailSize)) {}

Status IndexTreeWriter::Add(const std::uint8_t* key, std::uint16_t block, std::uint32_t count) {
  return AddAt(0, key, block, count);
}

Status IndexTreeWriter::WriteOpen(Level& level, std::uint16_t next) {
  std::uint8_t* b = level.block.data();
  PutLe16(b, next);
  PutLe16(b + 2, level.previous);
  PutLe16(b + 4, AddDataSize(level.count, entry_size_));
  return out_.WriteAt(header_size_ + static_cast<std::uint64_t>(level.number - 1) * block_size_, b,
                      block_size_);
}

Status IndexTreeWriter::AddAt(std::size_t at, const std::uint8_t* key, std::uint16_t block,
                              std::uint64_t count) {
  if (levels_.size() == at) levels_.emplace_back();
  if (levels_[at].number == 0 || levels_[at].count == capacity_) {
    if (blocks_ == kMaxBlocks) {
      return Status::Error(kInvalidParameter, "the index needs more than 65535 blocks");
    }
    const auto number = static_cast<std::uint16_t>(++blocks_);
    if (levels_[at].number != 0) {
      // The full block goes out now that its successor has a number, and
      // gives the level above its entry.
      Level& full = levels_[at];
      TS_RETURN_IF_ERROR(WriteOpen(full, number));
      std::vector<std::uint8_t> first_key(full.block.begin() + kBlockHeaderSize,
                                          full.block.begin() + kBlockHeaderSize + key_size_);
      const std::uint16_t full_number = full.number;
      const std::uint64_t full_records = full.records;
      TS_RETURN_IF_ERROR(AddAt(at + 1, first_key.data(), full_number, full_records));
      levels_[at].previous = full_number;
    }
    Level& level = levels_[at];
    level.block.assign(block_size_, 0);
    level.count = 0;
    level.records = 0;
    level.number = number;
  }
  Level& level = levels_[at];
  std::uint8_t* entry = level.block.data() + kBlockHeaderSize + level.count * entry_size_;
  std::memcpy(entry, key, key_size_);
  PutIndexNumber(entry + key_size_, block);
  PutIndexNumber(entry + key_size_ + 2, Saturated(count));
  PutIndexNumber(entry + key_size_ + 4, 0);
  ++level.count;
  level.records += count;
  ++entries_;
  return Status::Ok();
}

Result<IndexTreeShape> IndexTreeWriter::Finish() {
  IndexTreeShape shape;
  // An empty tree: root 1 and no levels, as the native programs leave it.
  shape.root = 1;
  for (std::size_t at = 0; at < levels_.size(); ++at) {
    Level& level = levels_[at];
    TS_RETURN_IF_ERROR(WriteOpen(level, 0));
    if (at + 1 == levels_.size() && level.previous == 0) {
      // The only block of the top level is the root.
      shape.root = level.number;
      shape.levels = static_cast<std::uint8_t>(at + 1);
      break;
    }
    std::vector<std::uint8_t> first_key(level.block.begin() + kBlockHeaderSize,
                                        level.block.begin() + kBlockHeaderSize + key_size_);
    TS_RETURN_IF_ERROR(AddAt(at + 1, first_key.data(), level.number, level.records));
  }
  shape.blocks = blocks_;
  shape.entries = entries_;
  return shape;
}

namespace {

struct TreeWalk {
  File& file;
  const std::string& path;
  const BlockFileHeader& header;
  const KeyOrder& order;
  const IndexEntryVisitor& visit;
  std::uint32_t key_size;
  std::vector<bool> seen;
  std::vector<std::uint8_t> previous_key;  // the last level-1 key visited
  bool any = false;

  // Walks block `number` at `level`; sets *records to the records under it
  // and first_key to its first key.
  Status Walk(std::uint32_t number, std::uint32_t level, std::uint64_t* records,
              std::vector<std::uint8_t>* first_key, std::uint64_t pointer_at) {
    if (number == 0 || number > header.file_blocks) {
      return Status::Corrupt(kCorruptIndex, path, pointer_at,
                             "index block " + N(number) + " lies outside the " +
                                 N(header.file_blocks) + " blocks of the file");
    }
    if (seen[number]) {
      return Status::Corrupt(kCorruptIndex, path, pointer_at,
                             "index block " + N(number) + " is reached twice");
    }
    seen[number] = true;
    std::vector<std::uint8_t> block(header.block_size);
    TS_RETURN_IF_ERROR(ReadBlock(file, header, number, block.data()));
    const std::uint64_t at = header.BlockOffset(number);
    const auto add = static_cast<std::int16_t>(GetLe16(block.data() + 4));
    if (add < 0 || add % header.record_size != 0 ||
        static_cast<std::uint32_t>(add / header.record_size) + 1 > header.Capacity()) {
      return Status::Corrupt(kCorruptIndex, path, at + 4,
                             "index block " + N(number) + " holds no whole number of entries");
    }
    const std::uint32_t count = static_cast<std::uint32_t>(add / header.record_size) + 1;
    *records = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t entry_at = kBlockHeaderSize + static_cast<std::uint64_t>(i) * header.record_size;
      const std::uint8_t* entry = block.data() + entry_at;
      const std::uint16_t child = GetIndexNumber(entry + key_size);
      const std::uint16_t stat = GetIndexNumber(entry + key_size + 2);
      if (i == 0) first_key->assign(entry, entry + key_size);
      if (level > 1) {
        std::uint64_t below = 0;
        std::vector<std::uint8_t> below_first;
        TS_RETURN_IF_ERROR(Walk(child, level - 1, &below, &below_first, at + entry_at));
        if (stat != Saturated(below)) {
          return Status::Corrupt(kCorruptIndex, path, at + entry_at + key_size + 2,
                                 "entry " + N(i + 1) + " of index block " + N(number) +
                                     " counts " + N(stat) + " records, index block " +
                                     N(child) + " holds " + N(below));
        }
        if (order.Compare(entry, below_first.data()) == KeyCompare::kGreater) {
          return Status::Corrupt(kCorruptIndex, path, at + entry_at,
                                 "entry " + N(i + 1) + " of index block " + N(number) +
                                     " has a key above the first key of index block " + N(child));
        }
        *records += below;
      } else {
        if (any && order.Compare(previous_key.data(), entry) != KeyCompare::kLess &&
            order.Compare(previous_key.data(), entry) != KeyCompare::kUnknown) {
          return Status::Corrupt(kCorruptIndex, path, at + entry_at,
                                 "entry " + N(i + 1) + " of index block " + N(number) +
                                     " is not above the entry before it");
        }
        previous_key.assign(entry, entry + key_size);
        any = true;
        TS_RETURN_IF_ERROR(visit(entry, child, stat));
        *records += stat;
      }
    }
    return Status::Ok();
  }
};

}  // namespace

Status WalkIndexTree(File& file, const std::string& path, const BlockFileHeader& header,
                     std::uint16_t root, std::uint8_t levels, const KeyOrder& order,
                     const IndexEntryVisitor& visit) {
  // Real empty indexes hold root 1 and no levels.
  if (levels == 0) return Status::Ok();
  if (root == 0) {
    return Status::Corrupt(kCorruptIndex, path, kIndexRootOffset,
                           "root block " + N(root) + " with " + N(levels) + " levels");
  }
  if (header.record_size != order.Size() + kIndexEntryTailSize) {
    return Status::Corrupt(kCorruptIndex, path, kRecordSizeOffset,
                           "index entries of " + N(header.record_size) + " bytes, expected " +
                               N(order.Size() + kIndexEntryTailSize));
  }
  TreeWalk walk{file, path, header, order, visit, order.Size(),
                std::vector<bool>(header.file_blocks + 1u, false), {}, false};
  std::uint64_t records = 0;
  std::vector<std::uint8_t> first;
  return walk.Walk(root, levels, &records, &first, kIndexRootOffset);
}

}  // namespace engine::paradox
