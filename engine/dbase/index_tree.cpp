#include "engine/dbase/index_tree.h"
#include "engine/dbase/ntx.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "engine/base/byte_order.h"
#include "engine/base/compare_bytes.h"
#include "engine/dbase/mdx_format.h"
#include "engine/storage/prefix_sort.h"

namespace engine::dbase {

KeyList::KeyList(const KeyFormat& format) : format_(format), width_(format.SortWidth()) {}

void KeyList::Reserve(std::size_t pairs) {
  keys_.reserve(pairs * width_);
  records_.reserve(pairs);
}

void KeyList::Add(const std::uint8_t* sort_form, std::uint32_t record) {
  const std::size_t at = keys_.size();
  keys_.resize(at + width_);
  std::memcpy(keys_.data() + at, sort_form, width_);
  records_.push_back(record);
}

void KeyList::Sort() {
  const std::size_t n = records_.size();
  const std::uint8_t* keys = keys_.data();
  const std::size_t width = width_;
  const std::size_t order_width = format_.OrderWidth();  // the bytes that order
  const bool descending = format_.descending;
  order_.clear();
  order_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* key = keys + i * width;
    std::uint64_t high = PrefixAt(key, 0, order_width);
    std::uint64_t low = PrefixAt(key, 8, order_width);
    if (descending) {
      high = ~high;
      low = ~low;
    }
    order_.push_back({high, low, static_cast<std::uint32_t>(i), records_[i]});
  }
  records_ = {};
  // The bytes past the 16 of the prefix.
  const auto compare_tail = [=](const Slot& a, const Slot& b) {
    if (order_width <= 16) return 0;
    const int c = CompareBytes(keys + std::size_t{a.position} * width + 16,
                               keys + std::size_t{b.position} * width + 16, order_width - 16);
    return descending ? -c : c;
  };
  // Records were added in ascending order, so the position breaks ties by
  // record number.
  SortByPrefix(order_.data(), n, 0, [=](const Slot& a, const Slot& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    const int c = compare_tail(a, b);
    if (c != 0) return c < 0;
    return a.position < b.position;
  });
  if (format_.unique && n > 0) {
    std::size_t kept = 1;
    for (std::size_t i = 1; i < n; ++i) {
      const Slot& last = order_[kept - 1];
      const Slot& slot = order_[i];
      if (slot.high != last.high || slot.low != last.low || compare_tail(slot, last) != 0) {
        order_[kept++] = slot;
      }
    }
    order_.resize(kept);
  }
}

Status KeyList::Next(const std::uint8_t** key, std::uint32_t* record) {
  // The keys are read in sorted order, all over keys_: ask for the ones a
  // little ahead before they are needed.
  constexpr std::size_t kAhead = 16;
  if (next_ + kAhead < order_.size()) {
    const std::uint8_t* ahead = Key(next_ + kAhead);
    __builtin_prefetch(ahead);
    __builtin_prefetch(ahead + width_ - 1);
  }
  *key = Key(next_);
  *record = order_[next_].record;
  ++next_;
  return Status::Ok();
}

KeySorter::KeySorter(const KeyFormat& format, Env& env, std::string scratch_dir,
                     std::uint64_t expected, const EngineOptions& options)
    : format_(format),
      env_(env),
      scratch_dir_(std::move(scratch_dir)),
      options_(options),
      run_pairs_(std::max<std::size_t>(1, options.sort_memory / KeyList::BytesPerPair(format))),
      run_(format),
      spilled_(format.SortWidth() + 4) {
  run_.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, run_pairs_)));
}

KeySorter::~KeySorter() = default;

Status KeySorter::Add(const std::uint8_t* sort_form, std::uint32_t record) {
  if (run_.Added() == run_pairs_) {
    TS_RETURN_IF_ERROR(Spill());
    run_.Reserve(run_pairs_);
  }
  run_.Add(sort_form, record);
  return Status::Ok();
}

// The run held goes to the scratch file as (sort form, record number) pairs.
Status KeySorter::Spill() {
  const std::size_t width = format_.SortWidth();
  if (!runs_) {
    options_.Took(&PathsTaken::spilled_sort);
    const KeyFormat format = format_;
    runs_ = std::make_unique<SortRuns>(
        env_, scratch_dir_, width + 4,
        [format, width](const std::uint8_t* a, const std::uint8_t* b) {
          const int c = CompareSortForms(format, a, b);
          if (c != 0) return c < 0;
          return GetLe32(a + width) < GetLe32(b + width);
        },
        options_.sort_memory);
  }
  run_.Sort();
  for (std::size_t i = 0; i < run_.Size(); ++i) {
    std::memcpy(spilled_.data(), run_.Key(i), width);
    PutLe32(spilled_.data() + width, run_.Record(i));
    TS_RETURN_IF_ERROR(runs_->Append(spilled_.data()));
  }
  TS_RETURN_IF_ERROR(runs_->EndRun());
  ++spilled_runs_;
  run_ = KeyList(format_);
  return Status::Ok();
}

Status KeySorter::Finish() {
  if (!runs_) {
    run_.Sort();
    size_ = run_.Size();
    return Status::Ok();
  }
  TS_RETURN_IF_ERROR(Spill());
  if (!format_.unique) {
    size_ = runs_->Records();
    return runs_->Rewind();
  }
  // A unique index keeps one pair a key: count them in a first merge.
  TS_RETURN_IF_ERROR(runs_->Rewind());
  std::uint64_t count = 0;
  while (true) {
    TS_ASSIGN_OR_RETURN(const std::uint8_t* pair, NextMerged());
    if (pair == nullptr) break;
    ++count;
  }
  size_ = count;
  handed_out_any_ = false;
  return runs_->Rewind();
}

Result<const std::uint8_t*> KeySorter::NextMerged() {
  while (true) {
    TS_ASSIGN_OR_RETURN(const std::uint8_t* pair, runs_->Next());
    if (pair == nullptr || !format_.unique) return pair;
    // Equal keys come in record order: the first is the one kept.
    if (handed_out_any_ && CompareSortForms(format_, previous_.data(), pair) == 0) continue;
    previous_.assign(pair, pair + format_.SortWidth());
    handed_out_any_ = true;
    return pair;
  }
}

Status KeySorter::Next(const std::uint8_t** key, std::uint32_t* record) {
  if (!runs_) return run_.Next(key, record);
  TS_ASSIGN_OR_RETURN(const std::uint8_t* pair, NextMerged());
  if (pair == nullptr) {
    return Status::Error(kInvalidParameter, "the index's keys were all handed out");
  }
  *key = pair;
  *record = GetLe32(pair + format_.SortWidth());
  return Status::Ok();
}

std::uint32_t TreeLayout::NodeHeaderSize() const {
  return kind == IndexFileKind::kMdx ? kMdxNodeHeaderSize : kNdxNodeHeaderSize;
}

std::uint32_t TreeLayout::KeyOffsetInItem() const { return kind == IndexFileKind::kMdx ? 4 : 8; }

Status TreeLayout::Validate(const std::string& path, std::uint64_t offset) const {
  if (node_bytes == 0 || node_bytes % kIndexPageSize != 0) {
    return Status::Corrupt(kCorruptIndex, path, offset,
                           "block size " + std::to_string(node_bytes) + " is no multiple of 512");
  }
  if (key_length == 0 || item_length < KeyOffsetInItem() + key_length) {
    return Status::Corrupt(kCorruptIndex, path, offset,
                           "entry length " + std::to_string(item_length) +
                               " cannot hold a key of " + std::to_string(key_length) + " bytes");
  }
  // Room for max_keys entries and the child pointer after them.
  if (max_keys == 0 ||
      NodeHeaderSize() + std::uint64_t{max_keys} * item_length + 4 > node_bytes) {
    return Status::Corrupt(kCorruptIndex, path, offset,
                           std::to_string(max_keys) + " keys of " + std::to_string(item_length) +
                               " bytes do not fit a node of " + std::to_string(node_bytes));
  }
  return Status::Ok();
}

namespace {

// Appends nodes to a file through a buffer, one large write at a time.
class NodeWriter {
 public:
  NodeWriter(File& out, std::uint64_t offset, std::size_t node_bytes)
      : out_(out), offset_(offset), node_bytes_(node_bytes) {}

  // A zeroed node at the end of the buffer.
  std::uint8_t* NewNode() {
    buffer_.resize(buffer_.size() + node_bytes_, 0);
    return buffer_.data() + buffer_.size() - node_bytes_;
  }
  // Writes the buffer out once it is large.
  Status MaybeFlush() { return buffer_.size() >= kFlushBytes ? Flush() : Status::Ok(); }
  Status Flush() {
    if (buffer_.empty()) return Status::Ok();
    TS_RETURN_IF_ERROR(out_.WriteAt(offset_, buffer_.data(), buffer_.size()));
    offset_ += buffer_.size();
    buffer_.clear();
    return Status::Ok();
  }

 private:
  static constexpr std::size_t kFlushBytes = 1 << 20;
  File& out_;
  std::uint64_t offset_;
  std::size_t node_bytes_;
  std::vector<std::uint8_t> buffer_;
};

// One level of a tree being written: how many nodes it has and how its
// entries (keys on the leaves, child nodes above) spread over them, its
// pages, and the node open on it.
class Level {
 public:
  Level(File& out, const TreeLayout& layout, std::uint64_t entries, std::uint64_t nodes,
        std::uint32_t first_page, std::size_t key_width)
      : entries_(entries), nodes_(nodes), first_page_(first_page),
        pages_per_node_(layout.PagesPerNode()),
        writer_(out, std::uint64_t{first_page} * kIndexPageSize, layout.node_bytes),
        last_key_(key_width) {}

  std::uint64_t Nodes() const { return nodes_; }
  std::uint32_t FirstPage() const { return first_page_; }
  std::uint32_t Page(std::uint64_t node) const {
    return static_cast<std::uint32_t>(first_page_ + node * pages_per_node_);
  }

  // The open node (opened when none is) and the place of the next entry in it.
  std::uint8_t* Open() {
    if (open_ == nullptr) {
      // Node j holds entries [j * entries / nodes, (j + 1) * entries / nodes):
      // both factors lie below 2^32, so the products fit 64 bits.
      begin_ = node_ * entries_ / nodes_;
      end_ = (node_ + 1) * entries_ / nodes_;
      open_ = writer_.NewNode();
    }
    return open_;
  }
  std::uint64_t InNode() const { return entry_ - begin_; }
  std::uint64_t InNodeCount() const { return end_ - begin_; }
  // True when the entry just placed is the open node's last.
  bool Placed() { return ++entry_ == end_; }
  bool LastOfNode() const { return entry_ + 1 == end_; }

  // Writes the open node's key count and lets it go; its page.
  Result<std::uint32_t> Close(std::uint32_t key_count) {
    PutLe32(open_, key_count);
    open_ = nullptr;
    TS_RETURN_IF_ERROR(writer_.MaybeFlush());
    return Page(node_++);
  }
  Status Flush() { return writer_.Flush(); }

  // The sort form of the last key under the entries placed so far.
  std::vector<std::uint8_t>& LastKey() { return last_key_; }

 private:
  std::uint64_t entries_;
  std::uint64_t nodes_;
  std::uint32_t first_page_;
  std::uint32_t pages_per_node_;
  NodeWriter writer_;
  std::vector<std::uint8_t> last_key_;
  std::uint64_t node_ = 0;   // the open node, or the next one
  std::uint64_t entry_ = 0;  // entries placed on the level
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
  std::uint8_t* open_ = nullptr;
};

class TreeBuilder {
 public:
  TreeBuilder(const TreeLayout& layout, const KeyFormat& format, std::vector<Level>& levels)
      : layout_(layout), format_(format), levels_(levels),
        mdx_(layout.kind == IndexFileKind::kMdx) {}

  Status AddKey(const std::uint8_t* key, std::uint32_t record) {
    Level& leaves = levels_.front();
    std::uint8_t* item =
        leaves.Open() + layout_.NodeHeaderSize() + leaves.InNode() * layout_.item_length;
    PutLe32(item + (mdx_ ? 0 : 4), record);
    StoredFromSortForm(format_, key, item + layout_.KeyOffsetInItem());
    if (!leaves.Placed()) return Status::Ok();
    std::memcpy(leaves.LastKey().data(), key, leaves.LastKey().size());
    return CloseNode(0);
  }

  // A table without keys still has its one, empty, leaf.
  Status AddEmptyLeaf() {
    levels_.front().Open();
    return CloseNode(0);
  }

 private:
  Status CloseNode(std::size_t at) {
    Level& level = levels_[at];
    const std::uint64_t count = at == 0 ? level.InNodeCount() : level.InNodeCount() - 1;
    TS_ASSIGN_OR_RETURN(const std::uint32_t page,
                        level.Close(static_cast<std::uint32_t>(count)));
    if (at + 1 == levels_.size()) return Status::Ok();
    return AddChild(at + 1, page, level.LastKey());
  }

  // A child node, and the last key under it, for level `at`. An interior
  // node keeps the last key of each child but its last.
  Status AddChild(std::size_t at, std::uint32_t child_page, const std::vector<std::uint8_t>& key) {
    Level& level = levels_[at];
    std::uint8_t* item =
        level.Open() + layout_.NodeHeaderSize() + level.InNode() * layout_.item_length;
    PutLe32(item, child_page);
    if (!level.LastOfNode()) {
      StoredFromSortForm(format_, key.data(), item + layout_.KeyOffsetInItem());
    }
    level.LastKey() = key;
    if (!level.Placed()) return Status::Ok();
    return CloseNode(at);
  }

  const TreeLayout& layout_;
  const KeyFormat& format_;
  std::vector<Level>& levels_;
  bool mdx_;
};

}  // namespace

Result<TreeShape> WriteTree(File& out, const TreeLayout& layout, KeySource& keys,
                            std::uint32_t first_page) {
  const KeyFormat& format = keys.Format();
  const std::uint64_t pages_per_node = layout.PagesPerNode();
  const std::uint64_t n = keys.Size();
  const std::uint64_t fan_out = std::uint64_t{layout.max_keys} + 1;

  // The shape is known from the count: the fewest leaves that hold every
  // key, filled evenly, then levels of up to max_keys + 1 children a node,
  // spread evenly, up to one root.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> shape_of_levels;  // entries, nodes
  shape_of_levels.emplace_back(
      n, std::max<std::uint64_t>(1, (n + layout.max_keys - 1) / layout.max_keys));
  while (shape_of_levels.back().second > 1) {
    const std::uint64_t children = shape_of_levels.back().second;
    shape_of_levels.emplace_back(children, (children + fan_out - 1) / fan_out);
  }
  std::uint64_t nodes = 0;
  for (const auto& level : shape_of_levels) nodes += level.second;
  // Page numbers are 32 bits wide, and so is the page after the tree (the
  // file's page count): a tree that would pass them is refused before a
  // byte is written.
  if (first_page + nodes * pages_per_node > kMaxIndexPage) {
    return Status::Error(kNotSupported,
                         out.Path() + ": the index of " + std::to_string(n) + " keys needs " +
                             std::to_string(nodes * pages_per_node) + " pages from page " +
                             std::to_string(first_page) + ", past 32-bit page numbers");
  }

  // Each level's nodes follow the level below's, the root last.
  std::vector<Level> levels;
  levels.reserve(shape_of_levels.size());
  std::uint64_t page = first_page;
  for (const auto& [entries, on_level] : shape_of_levels) {
    levels.emplace_back(out, layout, entries, on_level, static_cast<std::uint32_t>(page),
                        format.SortWidth());
    page += on_level * pages_per_node;
  }
  TreeBuilder builder(layout, format, levels);
  if (n == 0) TS_RETURN_IF_ERROR(builder.AddEmptyLeaf());
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* key = nullptr;
    std::uint32_t record = 0;
    TS_RETURN_IF_ERROR(keys.Next(&key, &record));
    TS_RETURN_IF_ERROR(builder.AddKey(key, record));
  }
  for (Level& level : levels) TS_RETURN_IF_ERROR(level.Flush());

  TreeShape shape;
  shape.root_page = levels.back().FirstPage();
  shape.pages = static_cast<std::uint32_t>(nodes * pages_per_node);
  shape.first_leaf = levels.front().FirstPage();
  shape.last_leaf = levels.front().Page(levels.front().Nodes() - 1);
  shape.depth = static_cast<int>(levels.size());
  return shape;
}

namespace {

class TreeWalker {
 public:
  TreeWalker(File& in, const std::string& path, const TreeLayout& layout, std::uint64_t pages,
             TreeVisitor& visitor)
      : in_(in), path_(path), layout_(layout), pages_(pages), visitor_(visitor),
        last_key_(layout.key_length) {}

  Status Walk(std::uint32_t page, int depth) {
    const std::uint64_t offset = std::uint64_t{page} * kIndexPageSize;
    if (depth > kMaxTreeDepth) {
      return Status::Corrupt(kCorruptIndex, path_, offset,
                             "tree deeper than " + std::to_string(kMaxTreeDepth) + " levels");
    }
    if (page == 0 || std::uint64_t{page} + layout_.PagesPerNode() > pages_) {
      return Status::Corrupt(kCorruptIndex, path_, offset,
                             "node page " + std::to_string(page) + " outside the file");
    }
    if (!visited_.insert(page).second) {
      return Status::Corrupt(kCorruptIndex, path_, offset,
                             "node page " + std::to_string(page) + " reached twice");
    }
    // The node is read into a fresh buffer: children are walked before this
    // node's later entries are looked at.
    std::vector<std::uint8_t> node(layout_.node_bytes);
    TS_RETURN_IF_ERROR(ReadExactly(in_, offset, node.data(), node.size(), "index node"));
    const std::uint32_t count = GetLe32(node.data());
    if (count > layout_.max_keys) {
      return Status::Corrupt(kCorruptIndex, path_, offset,
                             "node holds " + std::to_string(count) + " keys, at most " +
                                 std::to_string(layout_.max_keys) + " fit");
    }
    const std::uint32_t header = layout_.NodeHeaderSize();
    const std::uint32_t key_at = layout_.KeyOffsetInItem();
    auto item = [&](std::uint32_t i) { return node.data() + header + i * layout_.item_length; };
    const bool mdx = layout_.kind == IndexFileKind::kMdx;
    // An interior node has a child page after its last key (.MDX) or in its
    // first entry (.NDX).
    const std::uint32_t tail = GetLe32(item(count));
    const bool interior = mdx ? tail != 0 : GetLe32(item(0)) != 0;
    if (!interior) {
      if (leaf_depth_ == 0) {
        leaf_depth_ = depth;
      } else if (leaf_depth_ != depth) {
        visitor_.Fault("leaf at offset " + std::to_string(offset) + " is at level " +
                       std::to_string(depth) + ", others at level " +
                       std::to_string(leaf_depth_));
      }
      if (first_leaf_ == 0) first_leaf_ = page;
      last_leaf_ = page;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = item(i);
        TS_RETURN_IF_ERROR(visitor_.Entry(entry + key_at, GetLe32(entry + (mdx ? 0 : 4))));
        std::memcpy(last_key_.data(), entry + key_at, layout_.key_length);
        has_last_ = true;
      }
      return Status::Ok();
    }
    for (std::uint32_t i = 0; i <= count; ++i) {
      TS_RETURN_IF_ERROR(Walk(GetLe32(item(i)), depth + 1));
      if (i < count && has_last_) {
        visitor_.Separator(item(i) + key_at, last_key_.data(),
                           offset + header + std::uint64_t{i} * layout_.item_length);
      }
    }
    return Status::Ok();
  }

  int LeafDepth() const { return leaf_depth_; }
  std::uint32_t FirstLeaf() const { return first_leaf_; }
  std::uint32_t LastLeaf() const { return last_leaf_; }
  std::uint32_t Pages() const {
    return static_cast<std::uint32_t>(visited_.size() * layout_.PagesPerNode());
  }

 private:
  File& in_;
  const std::string& path_;
  const TreeLayout& layout_;
  std::uint64_t pages_;
  TreeVisitor& visitor_;
  std::vector<std::uint8_t> last_key_;
  bool has_last_ = false;
  std::unordered_set<std::uint32_t> visited_;
  int leaf_depth_ = 0;
  std::uint32_t first_leaf_ = 0;
  std::uint32_t last_leaf_ = 0;
};

}  // namespace

Status WalkTree(File& in, const std::string& path, const TreeLayout& layout,
                std::uint32_t root_page, TreeVisitor& visitor, TreeShape* shape) {
  // Clipper's B-tree keeps entries in its interior pages too.
  if (layout.kind == IndexFileKind::kNtx) return WalkNtxTree(in, path, layout, root_page, visitor);
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, in.Size());
  TreeWalker walker(in, path, layout, size / kIndexPageSize, visitor);
  TS_RETURN_IF_ERROR(walker.Walk(root_page, 1));
  if (shape != nullptr) {
    shape->root_page = root_page;
    shape->pages = walker.Pages();
    shape->first_leaf = walker.FirstLeaf();
    shape->last_leaf = walker.LastLeaf();
    shape->depth = walker.LeafDepth();
  }
  return Status::Ok();
}

}  // namespace engine::dbase
