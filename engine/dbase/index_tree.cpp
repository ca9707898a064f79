#include "engine/dbase/index_tree.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "engine/byte_order.h"
#include "engine/dbase/mdx_format.h"

namespace engine::dbase {

KeyList::KeyList(const KeyFormat& format) : format_(format), width_(format.SortWidth()) {}

void KeyList::Add(const std::uint8_t* sort_form, std::uint32_t record) {
  keys_.insert(keys_.end(), sort_form, sort_form + width_);
  records_.push_back(record);
}

void KeyList::Sort() {
  const std::size_t n = records_.size();
  const std::uint8_t* keys = keys_.data();
  const std::size_t width = width_;
  const bool descending = format_.descending;
  const std::size_t head = std::min<std::size_t>(width, 8);
  order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t prefix = 0;
    const std::uint8_t* key = keys + i * width;
    for (std::size_t b = 0; b < 8; ++b) prefix = (prefix << 8) | (b < head ? key[b] : 0);
    order_[i] = {descending ? ~prefix : prefix, static_cast<std::uint32_t>(i)};
  }
  // Records were added in ascending order, so the position breaks ties by
  // record number.
  std::sort(order_.begin(), order_.end(), [=](const Slot& a, const Slot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (width > 8) {
      int c = std::memcmp(keys + std::size_t{a.position} * width + 8,
                          keys + std::size_t{b.position} * width + 8, width - 8);
      if (descending) c = -c;
      if (c != 0) return c < 0;
    }
    return a.position < b.position;
  });
  if (format_.unique && n > 0) {
    std::size_t kept = 1;
    for (std::size_t i = 1; i < n; ++i) {
      const Slot& last = order_[kept - 1];
      if (order_[i].prefix != last.prefix ||
          std::memcmp(keys + std::size_t{order_[i].position} * width,
                      keys + std::size_t{last.position} * width, width) != 0) {
        order_[kept++] = order_[i];
      }
    }
    order_.resize(kept);
  }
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

struct LevelNode {
  std::uint32_t page;
  std::size_t last_entry;  // index in the KeyList of the subtree's last key
};

}  // namespace

Result<TreeShape> WriteTree(File& out, const TreeLayout& layout, const KeyList& keys,
                            std::uint32_t first_page) {
  const KeyFormat& format = keys.Format();
  const std::uint32_t header = layout.NodeHeaderSize();
  const std::uint32_t key_at = layout.KeyOffsetInItem();
  const std::uint32_t pages_per_node = layout.PagesPerNode();
  const bool mdx = layout.kind == IndexFileKind::kMdx;
  NodeWriter writer(out, std::uint64_t{first_page} * kIndexPageSize, layout.node_bytes);
  std::uint32_t next_page = first_page;
  TreeShape shape;

  // Leaves: the fewest that hold every key, filled evenly.
  const std::size_t n = keys.Size();
  const std::size_t leaves = std::max<std::size_t>(1, (n + layout.max_keys - 1) / layout.max_keys);
  const std::size_t fan_out = std::size_t{layout.max_keys} + 1;
  // Page numbers are 32 bits wide, and so is the page after the tree (the
  // file's page count): a tree that would pass them is refused before a
  // byte is written.
  std::uint64_t nodes = 0;
  for (std::uint64_t on_level = leaves;; on_level = (on_level + fan_out - 1) / fan_out) {
    nodes += on_level;
    if (on_level == 1) break;
  }
  if (first_page + nodes * pages_per_node > kMaxIndexPage) {
    return Status::Error(kNotSupported,
                         out.Path() + ": the index of " + std::to_string(n) + " keys needs " +
                             std::to_string(nodes * pages_per_node) + " pages from page " +
                             std::to_string(first_page) + ", past 32-bit page numbers");
  }
  std::vector<LevelNode> level;
  level.reserve(leaves);
  for (std::size_t leaf = 0; leaf < leaves; ++leaf) {
    const std::size_t begin = leaf * n / leaves;
    const std::size_t end = (leaf + 1) * n / leaves;
    std::uint8_t* node = writer.NewNode();
    PutLe32(node, static_cast<std::uint32_t>(end - begin));
    for (std::size_t i = begin; i < end; ++i) {
      std::uint8_t* item = node + header + (i - begin) * layout.item_length;
      PutLe32(item + (mdx ? 0 : 4), keys.Record(i));
      StoredFromSortForm(format, keys.Key(i), item + key_at);
    }
    level.push_back({next_page, end == 0 ? 0 : end - 1});
    next_page += pages_per_node;
    TS_RETURN_IF_ERROR(writer.MaybeFlush());
  }
  shape.first_leaf = level.front().page;
  shape.last_leaf = level.back().page;
  shape.depth = 1;

  // Interior levels: up to max_keys + 1 children a node, spread evenly.
  while (level.size() > 1) {
    const std::size_t children = level.size();
    const std::size_t nodes = (children + fan_out - 1) / fan_out;
    std::vector<LevelNode> upper;
    upper.reserve(nodes);
    for (std::size_t j = 0; j < nodes; ++j) {
      const std::size_t begin = j * children / nodes;
      const std::size_t end = (j + 1) * children / nodes;
      std::uint8_t* node = writer.NewNode();
      PutLe32(node, static_cast<std::uint32_t>(end - begin - 1));
      for (std::size_t c = begin; c < end; ++c) {
        std::uint8_t* item = node + header + (c - begin) * layout.item_length;
        PutLe32(item, level[c].page);
        if (c + 1 < end) StoredFromSortForm(format, keys.Key(level[c].last_entry), item + key_at);
      }
      upper.push_back({next_page, level[end - 1].last_entry});
      next_page += pages_per_node;
      TS_RETURN_IF_ERROR(writer.MaybeFlush());
    }
    level = std::move(upper);
    ++shape.depth;
  }
  TS_RETURN_IF_ERROR(writer.Flush());
  shape.root_page = level.front().page;
  shape.pages = next_page - first_page;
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
