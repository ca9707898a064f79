// The B-tree shared by .MDX tags and .NDX files (layouts in mdx_format.h):
// building one bottom-up from sorted keys, and walking one with every
// pointer, count and depth checked against the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/dbase/index_keys.h"
#include "engine/env.h"
#include "engine/status.h"

namespace engine::dbase {

// The (key, record number) pairs of one index, collected in record order and
// then sorted. Keys are held in their sort form, back to back.
class KeyList {
 public:
  explicit KeyList(const KeyFormat& format);

  // REQUIRES: Sort() not yet called; records added in ascending order.
  void Add(const std::uint8_t* sort_form, std::uint32_t record);

  // Orders the pairs by key (descending tags: descending), equal keys by
  // record number. A unique index then keeps the first record of each key.
  void Sort();

  std::size_t Size() const { return order_.size(); }
  // The i-th pair in index order. REQUIRES: Sort() called.
  const std::uint8_t* Key(std::size_t i) const {
    return keys_.data() + std::size_t{order_[i].position} * width_;
  }
  std::uint32_t Record(std::size_t i) const { return records_[order_[i].position]; }
  const KeyFormat& Format() const { return format_; }

 private:
  // A pair's place in keys_/records_ with the first 8 key bytes as a
  // number, which decides most comparisons without touching keys_.
  struct Slot {
    std::uint64_t prefix;
    std::uint32_t position;
  };
  KeyFormat format_;
  std::size_t width_;
  std::vector<std::uint8_t> keys_;
  std::vector<std::uint32_t> records_;
  std::vector<Slot> order_;
};

// Node geometry of one index.
struct TreeLayout {
  IndexFileKind kind = IndexFileKind::kMdx;
  std::uint32_t node_bytes = 0;    // .MDX block size, .NDX 512
  std::uint32_t item_length = 0;   // bytes per node entry
  std::uint32_t max_keys = 0;      // keys a node may hold
  std::uint32_t key_length = 0;

  std::uint32_t NodeHeaderSize() const;
  std::uint32_t KeyOffsetInItem() const;     // .MDX 4, .NDX 8
  std::uint32_t PagesPerNode() const { return node_bytes / 512; }
  // kCorruptIndex naming `path` and `offset` when the geometry cannot hold a
  // tree (an entry too short for its key, no room for max_keys + 1 children).
  Status Validate(const std::string& path, std::uint64_t offset) const;
};

struct TreeShape {
  std::uint32_t root_page = 0;
  std::uint32_t pages = 0;        // 512-byte pages the tree's nodes fill
  std::uint32_t first_leaf = 0;   // page
  std::uint32_t last_leaf = 0;    // page
  int depth = 0;                  // levels; 1 when the root is a leaf
};

// Writes the tree of `keys` into `out` as consecutive nodes from page
// `first_page` on: the leaves, filled evenly and in key order, then each
// interior level, the root last. A tree whose pages, or the page after
// it, would pass 32-bit page numbers is kNotSupported, with nothing
// written. REQUIRES: keys.Sort() called; the layout validated;
// keys.Format().length == layout.key_length.
Result<TreeShape> WriteTree(File& out, const TreeLayout& layout, const KeyList& keys,
                            std::uint32_t first_page);

// Receives a tree's content during a walk.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Each leaf entry, in the tree's order. `key` holds layout.key_length bytes.
  virtual Status Entry(const std::uint8_t* key, std::uint32_t record) = 0;
  // Each interior key with the last key of the subtree on its left.
  virtual void Separator(const std::uint8_t* separator, const std::uint8_t* subtree_last,
                         std::uint64_t offset) = 0;
  // A fault that does not stop the walk (leaves at different depths).
  virtual void Fault(const std::string& what) = 0;
};

// Walks the tree from `root_page` in key order. A node outside the file, a
// node reached twice, a key count above the layout's, or a tree deeper than
// kMaxTreeDepth is kCorruptIndex naming the file and the node's offset.
Status WalkTree(File& in, const std::string& path, const TreeLayout& layout,
                std::uint32_t root_page, TreeVisitor& visitor, TreeShape* shape);

}  // namespace engine::dbase
