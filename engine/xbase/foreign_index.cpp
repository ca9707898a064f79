// Reads the headers of other programs' indexes; layouts in foreign_index.h.
#include "engine/xbase/foreign_index.h"

#include <cstring>
#include <set>

#include "engine/base/byte_order.h"

namespace engine::xbase {
namespace {

constexpr std::size_t kIdxHeaderSize = 512;
constexpr std::size_t kCompactHeaderSize = 1024;
constexpr std::size_t kIdxOptionsOffset = 14;
constexpr std::size_t kIdxKeyLengthOffset = 12;
constexpr std::size_t kIdxKeyOffset = 16;
constexpr std::size_t kIdxForOffset = 236;
constexpr std::size_t kIdxExpressionSize = 220;
constexpr std::size_t kCompactPoolOffset = 512;
constexpr std::uint8_t kOptionCompact = 0x20;
constexpr std::uint8_t kOptionCompound = 0x40;

constexpr std::size_t kNodeSize = 512;
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
constexpr std::size_t kLeafEntriesOffset = 24;

// The zero-terminated text of at most `size` bytes at `at`, trailing blanks
// dropped.
std::string TextAt(const std::uint8_t* at, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), size));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

Result<std::vector<std::uint8_t>> ReadHead(File& file, const std::string& path, std::size_t size,
                                          const char* kind) {
  TS_ASSIGN_OR_RETURN(const std::uint64_t file_size, file.Size());
  if (file_size < size) {
    return Status::Corrupt(kCorruptIndex, path, file_size,
                           "a file of " + std::to_string(file_size) + " bytes is shorter than " +
                               kind + "'s header of " + std::to_string(size) + " bytes");
  }
  std::vector<std::uint8_t> bytes(size);
  TS_RETURN_IF_ERROR(ReadExactly(file, 0, bytes.data(), size, "index header"));
  return bytes;
}

// The key and FOR expressions of a compact header read into `header`
// (kCompactHeaderSize bytes from `offset` in the file).
Result<ForeignIndex::Key> CompactKey(const std::vector<std::uint8_t>& header,
                                     const std::string& path, std::uint64_t offset) {
  ForeignIndex::Key key;
  const std::uint8_t* pool = header.data() + kCompactPoolOffset;
  const std::size_t room = kCompactHeaderSize - kCompactPoolOffset;
  key.expression = TextAt(pool, room);
  const std::size_t used = strnlen(reinterpret_cast<const char*>(pool), room);
  if (used + 1 < room) key.filter = TextAt(pool + used + 1, room - used - 1);
  if (key.expression.empty()) {
    return Status::Corrupt(kCorruptIndex, path, offset + kCompactPoolOffset, "no key expression");
  }
  return key;
}

// Walks the compact tree whose root node is at `root`: from the leftmost
// leaf along the right siblings, handing each entry's key and record number
// to `visit`. Every node is checked against the file.
class CompactTreeReader {
 public:
  CompactTreeReader(File& file, const std::string& path, std::uint64_t file_size,
                    std::size_t key_length)
      : file_(file), path_(path), file_size_(file_size), key_length_(key_length) {}

  template <typename Visit>
  Status Walk(std::uint32_t root, Visit visit) {
    std::uint32_t at = root;
    // Down the first children to the leftmost leaf.
    for (int depth = 0;; ++depth) {
      TS_RETURN_IF_ERROR(ReadNode(at));
      if (node_[0] & 0x02) break;
      if (depth > 32) return Fault(at, "the tree is deeper than 32 levels");
      if (GetLe16(node_ + 2) == 0) return Fault(at, "an interior node holds no key");
      if (12 + key_length_ + 8 > kNodeSize) return Fault(at, "the key does not fit a node");
      at = GetBe32(node_ + 12 + key_length_ + 4);
    }
    std::set<std::uint32_t> seen;
    while (true) {
      if (!seen.insert(at).second) return Fault(at, "the leaves form a loop");
      TS_RETURN_IF_ERROR(Leaf(at, visit));
      const std::uint32_t right = GetLe32(node_ + 8);
      if (right == kNoNode) return Status::Ok();
      at = right;
      TS_RETURN_IF_ERROR(ReadNode(at));
      if (!(node_[0] & 0x02)) return Fault(at, "a leaf's right sibling is no leaf");
    }
  }

 private:
  Status Fault(std::uint64_t offset, const std::string& what) const {
    return Status::Corrupt(kCorruptIndex, path_, offset, what);
  }

  Status ReadNode(std::uint32_t at) {
    if (at % kNodeSize != 0 || std::uint64_t{at} + kNodeSize > file_size_) {
      return Fault(at, "node offset " + std::to_string(at) + " is not a node of the file (" +
                           std::to_string(file_size_) + " bytes)");
    }
    return ReadExactly(file_, at, node_, kNodeSize, "index node");
  }

  template <typename Visit>
  Status Leaf(std::uint32_t at, Visit& visit) {
    const std::uint16_t count = GetLe16(node_ + 2);
    const std::uint32_t record_mask = GetLe32(node_ + 14);
    const unsigned record_bits = node_[20], duplicate_bits = node_[21], trailing_bits = node_[22];
    const std::size_t entry_bytes = node_[23];
    if (entry_bytes == 0 || entry_bytes > 8 ||
        record_bits + duplicate_bits + trailing_bits > 8 * entry_bytes || record_bits > 32) {
      return Fault(at + 20, "the leaf's entry layout is impossible");
    }
    const std::size_t entries_end = kLeafEntriesOffset + std::size_t{count} * entry_bytes;
    if (entries_end > kNodeSize) return Fault(at + 2, "the leaf's " + std::to_string(count) + " entries do not fit it");
    std::string key(key_length_, ' ');
    std::size_t keys_at = kNodeSize;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t value = 0;
      for (std::size_t b = entry_bytes; b-- > 0;) {
        value = (value << 8) | node_[kLeafEntriesOffset + i * entry_bytes + b];
      }
      const std::uint32_t record = static_cast<std::uint32_t>(value) & record_mask;
      const std::size_t duplicate = (value >> record_bits) & ((1u << duplicate_bits) - 1);
      const std::size_t trailing =
          (value >> (record_bits + duplicate_bits)) & ((1u << trailing_bits) - 1);
      if (duplicate + trailing > key_length_) {
        return Fault(at + kLeafEntriesOffset + i * entry_bytes,
                     "entry " + std::to_string(i + 1) + " counts more bytes than its key has");
      }
      const std::size_t fresh = key_length_ - duplicate - trailing;
      if (keys_at < entries_end + fresh) {
        return Fault(at + kLeafEntriesOffset + i * entry_bytes,
                     "entry " + std::to_string(i + 1) + "'s key runs into the entries");
      }
      keys_at -= fresh;
      std::memcpy(key.data() + duplicate, node_ + keys_at, fresh);
      std::fill(key.begin() + static_cast<std::ptrdiff_t>(duplicate + fresh), key.end(), ' ');
      TS_RETURN_IF_ERROR(visit(key, record));
    }
    return Status::Ok();
  }

  File& file_;
  const std::string& path_;
  std::uint64_t file_size_;
  std::size_t key_length_;
  std::uint8_t node_[kNodeSize] = {};
};

}  // namespace

Result<ForeignIndex> ReadIdxHeader(File& file, const std::string& path) {
  TS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> header,
                      ReadHead(file, path, kIdxHeaderSize, "a FoxPro index"));
  const std::uint8_t options = header[kIdxOptionsOffset];
  if (options & kOptionCompound) {
    return Status::Corrupt(kCorruptIndex, path, kIdxOptionsOffset,
                           "the options say a compound index (.CDX), not a single one");
  }
  ForeignIndex index;
  index.dialect = "FoxPro";
  if (options & kOptionCompact) {
    TS_ASSIGN_OR_RETURN(header, ReadHead(file, path, kCompactHeaderSize, "a compact FoxPro index"));
    TS_ASSIGN_OR_RETURN(ForeignIndex::Key key, CompactKey(header, path, 0));
    index.keys.push_back(std::move(key));
    return index;
  }
  ForeignIndex::Key key;
  key.expression = TextAt(header.data() + kIdxKeyOffset, kIdxExpressionSize);
  key.filter = TextAt(header.data() + kIdxForOffset, kIdxExpressionSize);
  if (key.expression.empty()) {
    return Status::Corrupt(kCorruptIndex, path, kIdxKeyOffset, "no key expression");
  }
  index.keys.push_back(std::move(key));
  return index;
}

Result<ForeignIndex> ReadCdxHeader(File& file, const std::string& path) {
  TS_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> header,
                      ReadHead(file, path, kCompactHeaderSize, "a FoxPro compound index"));
  if ((header[kIdxOptionsOffset] & (kOptionCompact | kOptionCompound)) !=
      (kOptionCompact | kOptionCompound)) {
    return Status::Corrupt(kCorruptIndex, path, kIdxOptionsOffset,
                           "the options say no compact compound index");
  }
  const std::size_t name_length = GetLe16(header.data() + kIdxKeyLengthOffset);
  if (name_length == 0 || name_length > 240) {
    return Status::Corrupt(kCorruptIndex, path, kIdxKeyLengthOffset,
                           "tag names of " + std::to_string(name_length) + " bytes");
  }
  TS_ASSIGN_OR_RETURN(const std::uint64_t file_size, file.Size());
  ForeignIndex index;
  index.dialect = "FoxPro";
  struct Tag {
    std::string name;
    std::uint32_t header;
  };
  std::vector<Tag> tags;
  CompactTreeReader directory(file, path, file_size, name_length);
  TS_RETURN_IF_ERROR(directory.Walk(GetLe32(header.data()),
                                    [&](const std::string& key, std::uint32_t record) -> Status {
                                      std::string name = key;
                                      while (!name.empty() && (name.back() == ' ' || name.back() == 0)) {
                                        name.pop_back();
                                      }
                                      tags.push_back({name, record});
                                      return Status::Ok();
                                    }));
  std::vector<std::uint8_t> tag_header(kCompactHeaderSize);
  for (const Tag& tag : tags) {
    if (tag.header % kNodeSize != 0 || std::uint64_t{tag.header} + kCompactHeaderSize > file_size) {
      return Status::Corrupt(kCorruptIndex, path, tag.header,
                             "tag " + tag.name + "'s header at offset " +
                                 std::to_string(tag.header) + " is not within the file");
    }
    TS_RETURN_IF_ERROR(
        ReadExactly(file, tag.header, tag_header.data(), tag_header.size(), "tag header"));
    TS_ASSIGN_OR_RETURN(ForeignIndex::Key key, CompactKey(tag_header, path, tag.header));
    key.tag = tag.name;
    index.keys.push_back(std::move(key));
  }
  return index;
}

}  // namespace engine::xbase
