// The B-tree shared by .MDX tags and .NDX files (layouts in mdx_format.h):
// building one bottom-up from sorted keys, and walking one with every
// pointer, count and depth checked against the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dbase/index_keys.h"
#include "engine/base/env.h"
#include "engine/core/engine_options.h"
#include "engine/storage/large_buffer.h"
#include "engine/storage/sort_runs.h"
#include "engine/base/status.h"

namespace engine::dbase {

// The sorted (key, record number) pairs of one index, handed out once, in
// index order: what a tree is written from.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual const KeyFormat& Format() const = 0;
  // The pairs Next hands out.
  virtual std::uint64_t Size() const = 0;
  // The next pair: its key's sort form, valid until the next call, and its
  // record number. REQUIRES: called at most Size() times.
  virtual Status Next(const std::uint8_t** key, std::uint32_t* record) = 0;
};

// The (key, record number) pairs of one index, collected in record order and
// then sorted, all in memory. Keys are held in their sort form, back to back.
class KeyList : public KeySource {
 public:
  explicit KeyList(const KeyFormat& format);

  // Bytes a pair takes: its key, its record number and its sort slot.
  static std::size_t BytesPerPair(const KeyFormat& format) {
    return format.SortWidth() + 4 + sizeof(Slot);
  }

  // Makes room for `pairs` pairs. REQUIRES: Sort() not yet called.
  void Reserve(std::size_t pairs);
  // REQUIRES: Sort() not yet called; records added in ascending order.
  void Add(const std::uint8_t* sort_form, std::uint32_t record);
  // Pairs added so far.
  std::size_t Added() const { return records_.size(); }

  // Orders the pairs by key (descending tags: descending), equal keys by
  // record number. A unique index then keeps the first record of each key.
  void Sort();

  std::uint64_t Size() const override { return order_.size(); }
  // The i-th pair in index order. REQUIRES: Sort() called.
  const std::uint8_t* Key(std::size_t i) const {
    return keys_.data() + std::size_t{order_[i].position} * width_;
  }
  std::uint32_t Record(std::size_t i) const { return order_[i].record; }
  const KeyFormat& Format() const override { return format_; }
  // The pairs in index order, from the first. REQUIRES: Sort() called.
  Status Next(const std::uint8_t** key, std::uint32_t* record) override;

 private:
  // A pair's place in keys_ with the first 16 ordering bytes of its key as
  // two numbers, which decide most comparisons without touching keys_, and
  // its record number.
  struct Slot {
    std::uint64_t high;
    std::uint64_t low;
    std::uint32_t position;
    std::uint32_t record;
  };
  KeyFormat format_;
  std::size_t width_;
  LargeVector<std::uint8_t> keys_;
  LargeVector<std::uint32_t> records_;
  LargeVector<Slot> order_;
  std::size_t next_ = 0;
};

// The pairs of one index collected in bounded memory, for a rebuild: they
// are sorted in runs of EngineOptions::sort_memory bytes, and when there is more than
// one run, the runs go to a scratch file in `scratch_dir` (see
// engine/storage/sort_runs.h) and are merged as Next hands the pairs out. The
// order, unique keys included, is KeyList's; keys that fit one run take
// KeyList's path and no file.
class KeySorter : public KeySource {
 public:
  // `expected`: about how many pairs will come (the table's records), to
  // size the first run; a run holds `options.sort_memory` bytes.
  KeySorter(const KeyFormat& format, Env& env, std::string scratch_dir, std::uint64_t expected,
            const EngineOptions& options);
  ~KeySorter() override;

  // REQUIRES: Finish() not yet called; records added in ascending order.
  Status Add(const std::uint8_t* sort_form, std::uint32_t record);
  // Sorts what is held and counts the pairs. REQUIRES: called once, after
  // the last Add, before Next.
  Status Finish();

  const KeyFormat& Format() const override { return format_; }
  std::uint64_t Size() const override { return size_; }
  Status Next(const std::uint8_t** key, std::uint32_t* record) override;
  // The runs written to the scratch file (0: the pairs fitted memory).
  std::size_t SpilledRuns() const { return spilled_runs_; }

 private:
  Status Spill();
  // The next merged pair, a unique index's repeated keys left out.
  Result<const std::uint8_t*> NextMerged();

  KeyFormat format_;
  Env& env_;
  std::string scratch_dir_;
  const EngineOptions& options_;
  std::size_t run_pairs_;  // pairs a run holds
  KeyList run_;
  std::unique_ptr<SortRuns> runs_;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> spilled_;    // a pair as the scratch file holds it
  std::vector<std::uint8_t> previous_;   // the last key handed out
  bool handed_out_any_ = false;
  std::size_t spilled_runs_ = 0;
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
// interior level, the root last. The keys stream through: each level keeps
// one open node and a write buffer. A tree whose pages, or the page after
// it, would pass 32-bit page numbers is kNotSupported, with nothing
// written. REQUIRES: no pair of `keys` handed out yet; the layout
// validated; keys.Format().length == layout.key_length.
Result<TreeShape> WriteTree(File& out, const TreeLayout& layout, KeySource& keys,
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

// Walks the tree from `root_page` in key order (an .NTX's: WalkNtxTree,
// which makes no Separator calls). A node outside the file, a
// node reached twice, a key count above the layout's, or a tree deeper than
// kMaxTreeDepth is kCorruptIndex naming the file and the node's offset.
Status WalkTree(File& in, const std::string& path, const TreeLayout& layout,
                std::uint32_t root_page, TreeVisitor& visitor, TreeShape* shape);

}  // namespace engine::dbase
