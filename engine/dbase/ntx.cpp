// Reads, walks and writes .NTX files; the byte table is in ntx.h.
#include "engine/dbase/ntx.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "engine/base/byte_order.h"
#include "engine/dbase/mdx_format.h"

namespace engine::dbase {
namespace {

constexpr std::size_t kRootOffset = 4;
constexpr std::size_t kFreePageOffset = 8;
constexpr std::size_t kItemLengthOffset = 12;
constexpr std::size_t kKeyLengthOffset = 14;
constexpr std::size_t kDecimalsOffset = 16;
constexpr std::size_t kMaxItemsOffset = 18;
constexpr std::size_t kKeyOffset = 22;
constexpr std::size_t kUniqueOffset = 278;
constexpr std::size_t kDescendingOffset = 280;
constexpr std::size_t kForOffset = 282;
constexpr std::size_t kExpressionSize = 256;

std::string TextAt(const std::uint8_t* at, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), size));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Where the items of a page begin: after the count and the offsets.
std::size_t ItemsStart(const TreeLayout& layout) { return 2 + 2 * (std::size_t{layout.max_keys} + 1); }

class NtxWalker {
 public:
  NtxWalker(File& in, const std::string& path, const TreeLayout& layout, std::uint64_t file_size,
            TreeVisitor& visitor)
      : in_(in), path_(path), layout_(layout), file_size_(file_size), visitor_(visitor) {}

  Status Walk(std::uint64_t offset, int depth) {
    if (depth > kMaxTreeDepth) return Fault(offset, "the tree is deeper than " + std::to_string(kMaxTreeDepth));
    if (offset == 0 || offset % kNtxPageSize != 0 || offset + kNtxPageSize > file_size_) {
      return Fault(offset, "page offset " + std::to_string(offset) + " is not a page of the file (" +
                               std::to_string(file_size_) + " bytes)");
    }
    if (!visited_.insert(offset).second) return Fault(offset, "the page is reached twice");
    std::vector<std::uint8_t> page(kNtxPageSize);
    TS_RETURN_IF_ERROR(ReadExactly(in_, offset, page.data(), page.size(), "index page"));
    const std::size_t count = GetLe16(page.data());
    if (count > layout_.max_keys) {
      return Fault(offset, std::to_string(count) + " keys, above the header's most of " +
                               std::to_string(layout_.max_keys));
    }
    for (std::size_t i = 0; i <= count; ++i) {
      const std::size_t at = GetLe16(page.data() + 2 + 2 * i);
      if (at < 2 + 2 * (count + 1) || at + layout_.item_length > kNtxPageSize) {
        return Fault(offset + 2 + 2 * i, "item " + std::to_string(i) + " lies at " +
                                             std::to_string(at) + ", outside its page");
      }
      const std::uint8_t* item = page.data() + at;
      const std::uint32_t child = GetLe32(item);
      if (child != 0) TS_RETURN_IF_ERROR(Walk(child, depth + 1));
      if (i < count) TS_RETURN_IF_ERROR(visitor_.Entry(item + 8, GetLe32(item + 4)));
    }
    return Status::Ok();
  }

 private:
  Status Fault(std::uint64_t offset, const std::string& what) const {
    return Status::Corrupt(kCorruptIndex, path_, offset, what);
  }
  File& in_;
  const std::string& path_;
  const TreeLayout& layout_;
  std::uint64_t file_size_;
  TreeVisitor& visitor_;
  std::unordered_set<std::uint64_t> visited_;
};

// Writes the B-tree of `keys` page by page, each page once it is whole,
// children before their parent. The shape is worked out from the count of
// keys first: as few leaves as hold them, the keys between two leaves going
// up a level, and so on to the root; each level's pages share their keys
// evenly, so that every page but the root is at least half full.
class NtxTreeWriter {
 public:
  NtxTreeWriter(File& out, const TreeLayout& layout, KeySource& keys)
      : out_(out), layout_(layout), keys_(keys), stored_(layout.key_length) {}

  // The offset of the root.
  Result<std::uint64_t> Write() {
    const std::uint64_t n = keys_.Size();
    const std::uint64_t most = layout_.max_keys;
    // levels_[0]: keys of each leaf; above: children of each page.
    std::vector<std::vector<std::uint64_t>> levels;
    const std::uint64_t leaves = (n + 1 + most) / (most + 1);
    levels.push_back(Spread(n - (leaves - 1), leaves));
    std::uint64_t pages = leaves;
    while (pages > 1) {
      const std::uint64_t above = (pages + most) / (most + 1);
      levels.push_back(Spread(pages, above));
      pages = above;
    }
    levels_ = std::move(levels);
    next_.assign(levels_.size(), 0);
    return Subtree(levels_.size() - 1);
  }

 private:
  // `total` shared among `parts` as evenly as can be.
  static std::vector<std::uint64_t> Spread(std::uint64_t total, std::uint64_t parts) {
    std::vector<std::uint64_t> shares(static_cast<std::size_t>(parts), total / parts);
    for (std::uint64_t i = 0; i < total % parts; ++i) ++shares[static_cast<std::size_t>(i)];
    return shares;
  }

  // Writes the next page of `level` and everything below it; its offset.
  Result<std::uint64_t> Subtree(std::size_t level) {
    const std::uint64_t size = levels_[level][static_cast<std::size_t>(next_[level]++)];
    std::vector<std::uint8_t> page(kNtxPageSize, 0);
    const std::size_t start = ItemsStart(layout_);
    for (std::size_t i = 0; i <= layout_.max_keys; ++i) {
      PutLe16(page.data() + 2 + 2 * i, static_cast<std::uint16_t>(start + i * layout_.item_length));
    }
    std::size_t count = 0;
    const auto item = [&](std::size_t i) { return page.data() + start + i * layout_.item_length; };
    const auto take_key = [&](std::uint8_t* at) -> Status {
      const std::uint8_t* key = nullptr;
      std::uint32_t record = 0;
      TS_RETURN_IF_ERROR(keys_.Next(&key, &record));
      StoredFromSortForm(keys_.Format(), key, stored_.data());
      PutLe32(at + 4, record);
      std::memcpy(at + 8, stored_.data(), layout_.key_length);
      return Status::Ok();
    };
    if (level == 0) {
      for (; count < size; ++count) TS_RETURN_IF_ERROR(take_key(item(count)));
    } else {
      for (std::uint64_t c = 0; c < size; ++c) {
        TS_ASSIGN_OR_RETURN(const std::uint64_t child, Subtree(level - 1));
        if (child > 0xFFFFFFFFu) {
          return Status::Error(kNotSupported, "the index passes 4 GB, which its page offsets cannot");
        }
        PutLe32(item(count), static_cast<std::uint32_t>(child));
        if (c + 1 < size) TS_RETURN_IF_ERROR(take_key(item(count++)));
      }
    }
    PutLe16(page.data(), static_cast<std::uint16_t>(count));
    const std::uint64_t offset = next_page_;
    next_page_ += kNtxPageSize;
    TS_RETURN_IF_ERROR(out_.WriteAt(offset, page.data(), page.size()));
    return offset;
  }

  File& out_;
  const TreeLayout& layout_;
  KeySource& keys_;
  std::vector<std::uint8_t> stored_;
  std::vector<std::vector<std::uint64_t>> levels_;
  std::vector<std::uint64_t> next_;  // the next page of each level
  std::uint64_t next_page_ = kNtxPageSize;
};

}  // namespace

std::string NtxFile::Describe() const {
  std::string name = BaseName(path);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  std::string text = name + ": " + expression;
  if (!filter.empty()) text += " FOR " + filter;
  if (format.descending) text += " DESCENDING";
  if (format.unique) text += " UNIQUE";
  return text;
}

Result<NtxFile> ReadNtx(File& file, const std::string& path) {
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, file.Size());
  if (size < kNtxPageSize) {
    return Status::Corrupt(kCorruptIndex, path, size,
                           "a file of " + std::to_string(size) +
                               " bytes is shorter than a Clipper index's header of 1024");
  }
  NtxFile ntx;
  ntx.path = path;
  ntx.header.resize(kNtxPageSize);
  TS_RETURN_IF_ERROR(ReadExactly(file, 0, ntx.header.data(), ntx.header.size(), "index header"));
  const std::uint8_t* h = ntx.header.data();
  ntx.expression = TextAt(h + kKeyOffset, kExpressionSize);
  ntx.filter = TextAt(h + kForOffset, kExpressionSize);
  if (ntx.expression.empty()) return Status::Corrupt(kCorruptIndex, path, kKeyOffset, "no key expression");
  const std::uint16_t key_length = GetLe16(h + kKeyLengthOffset);
  const std::uint16_t item_length = GetLe16(h + kItemLengthOffset);
  const std::uint16_t max_items = GetLe16(h + kMaxItemsOffset);
  if (key_length == 0 || key_length > kExpressionSize || item_length != key_length + 8) {
    return Status::Corrupt(kCorruptIndex, path, kItemLengthOffset,
                           "items of " + std::to_string(item_length) + " bytes for keys of " +
                               std::to_string(key_length));
  }
  if (max_items == 0 ||
      2 + 2 * (std::size_t{max_items} + 1) + (std::size_t{max_items} + 1) * item_length > kNtxPageSize) {
    return Status::Corrupt(kCorruptIndex, path, kMaxItemsOffset,
                           std::to_string(max_items) + " keys of " + std::to_string(item_length) +
                               " bytes do not fit a page");
  }
  const std::uint32_t root = GetLe32(h + kRootOffset);
  if (root % kNtxPageSize != 0) {
    return Status::Corrupt(kCorruptIndex, path, kRootOffset,
                           "root offset " + std::to_string(root) + " is not a page's");
  }
  ntx.root_page = root / kNtxPageSize;
  ntx.format.file_kind = IndexFileKind::kNtx;
  ntx.format.type = 'C';
  ntx.format.length = key_length;
  ntx.format.decimals = static_cast<std::uint8_t>(std::min<std::uint16_t>(GetLe16(h + kDecimalsOffset), 255));
  ntx.format.unique = h[kUniqueOffset] != 0;
  ntx.format.descending = h[kDescendingOffset] != 0;
  ntx.layout.kind = IndexFileKind::kNtx;
  ntx.layout.node_bytes = kNtxPageSize;
  ntx.layout.key_length = key_length;
  ntx.layout.item_length = item_length;
  ntx.layout.max_keys = max_items;
  return ntx;
}

Status WalkNtxTree(File& in, const std::string& path, const TreeLayout& layout,
                   std::uint32_t root_page, TreeVisitor& visitor) {
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, in.Size());
  NtxWalker walker(in, path, layout, size, visitor);
  return walker.Walk(std::uint64_t{root_page} * kNtxPageSize, 1);
}

Status WriteNtx(File& out, const NtxFile& original, KeySource& keys) {
  NtxTreeWriter tree(out, original.layout, keys);
  TS_ASSIGN_OR_RETURN(const std::uint64_t root, tree.Write());
  std::vector<std::uint8_t> header = original.header;
  PutLe32(header.data() + kRootOffset, static_cast<std::uint32_t>(root));
  PutLe32(header.data() + kFreePageOffset, 0);
  return out.WriteAt(0, header.data(), header.size());
}

std::string NtxNumberKey(double value, std::size_t length, std::size_t decimals) {
  std::string key(length, '*');
  if (!std::isfinite(value)) return key;
  char digits[512];
  const int written = std::snprintf(digits, sizeof digits, "%0*.*f", static_cast<int>(length),
                                    static_cast<int>(decimals), std::fabs(value));
  if (written < 0 || static_cast<std::size_t>(written) != length) return key;
  key.assign(digits, length);
  // A value that rounds to zero has no sign.
  const bool negative = value < 0 && key.find_first_not_of("0.") != std::string::npos;
  if (negative) {
    for (char& c : key) c = static_cast<char>(92 - c);
  }
  return key;
}

}  // namespace engine::dbase
