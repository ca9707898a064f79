// Reads FoxPro's compact indexes; layouts in compact_index.h.
#include "engine/xbase/compact_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/compare_bytes.h"

namespace engine::xbase {
namespace {

constexpr std::size_t kKeyLengthOffset = 12;
constexpr std::size_t kOptionsOffset = 14;
constexpr std::size_t kSignatureOffset = 15;
constexpr std::size_t kCollationOffset = 494;
constexpr std::size_t kCollationSize = 8;
constexpr std::size_t kDescendingOffset = 502;
constexpr std::size_t kPoolOffset = 512;
// As a leaf's right sibling, this value ends the walk.
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
// A leaf's packed entries grow upward from here, while their key bytes are packed downward from
// the node's end.
constexpr std::size_t kLeafEntriesOffset = 24;
constexpr std::size_t kNodeSize = kCompactNodeSize;
constexpr std::size_t kCompactPoolOffset = kPoolOffset;
// The old, uncompressed .IDX: a 512-byte header with fixed expression areas.
constexpr std::size_t kOldHeaderSize = kOldIdxHeaderSize;
// The two expression areas adjoin: 16 + 220 = 236, where the FOR expression starts.
constexpr std::size_t kOldKeyOffset = 16;
constexpr std::size_t kOldForOffset = 236;
constexpr std::size_t kOldExpressionSize = 220;

// The zero-terminated text of at most `size` bytes at `at`, trailing blanks
// dropped.
std::string TextAt(const std::uint8_t* at, std::size_t size) {
  // The length is bounded by `size`, so a field filled to its last byte needs no terminating zero.
  std::string text(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), size));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// Checks the file's size before reading, so that a file too short for its header is reported as a
// corrupt index and not as a failed read.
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

// The fields of a compact header read into `header` (kCompactHeaderSize
// bytes from `offset` in the file).
Status ParseTagHeader(const std::vector<std::uint8_t>& header, const std::string& path,
                      std::uint64_t offset, CompactTag* tag) {
  // The tag's name is left alone: for a .CDX it was set from the directory before this runs.
  tag->header_offset = static_cast<std::uint32_t>(offset);
  tag->root = GetLe32(header.data());
  tag->free_list = GetLe32(header.data() + 4);
  tag->key_length = GetLe16(header.data() + kKeyLengthOffset);
  tag->options = header[kOptionsOffset];
  tag->signature = header[kSignatureOffset];
  tag->descending = GetLe16(header.data() + kDescendingOffset) != 0;
  tag->collation = TextAt(header.data() + kCollationOffset, kCollationSize);
  const std::uint8_t* pool = header.data() + kCompactPoolOffset;
  const std::size_t room = kCompactHeaderSize - kCompactPoolOffset;
  tag->expression = TextAt(pool, room);
  // The raw length is measured again because `expression` has lost its trailing blanks. "NAME"
  // with one blank after it has 4 characters there but takes 5 in the pool, so the filter starts
  // at 6.
  const std::size_t used = strnlen(reinterpret_cast<const char*>(pool), room);
  if (used + 1 < room) tag->filter = TextAt(pool + used + 1, room - used - 1);
  if (tag->expression.empty()) {
    return Status::Corrupt(kCorruptIndex, path, offset + kCompactPoolOffset, "no key expression");
  }
  // Within this limit an interior node has room for its first item: 12 + 240 + 8 = 260 of 512
  // bytes.
  if (tag->key_length == 0 || tag->key_length > 240) {
    return Status::Corrupt(kCorruptIndex, path, offset + kKeyLengthOffset,
                           "keys of " + std::to_string(tag->key_length) + " bytes");
  }
  return Status::Ok();
}

// Reads a tree's nodes for a walk. Nodes read one after another in the
// file, as the leaves of a freshly built tree lie, are read ahead in a
// growing window, so that a long walk costs few reads; a jump elsewhere
// reads one node again.
class NodeReader {
 public:
  NodeReader(File& file, std::uint64_t file_size) : file_(file), file_size_(file_size) {}

  // The node at `at`. REQUIRES: the node lies within the file.
  Status Read(std::uint64_t at, std::uint8_t* node) {
    // True on the first call as well, since the window starts out empty.
    if (at < start_ || at + kNodeSize > start_ + length_) {
      // A read that starts just where the window ends doubles it, up to kMostAhead. After a jump
      // to 512 the window is 512 bytes; a read at 1024 fetches 1024 bytes, which also serve 1536,
      // and a read at 2048 fetches 2048.
      ahead_ = at == start_ + length_ ? std::min(2 * ahead_, kMostAhead) : kNodeSize;
      // Cut at the end of the file, but still at least one node by the precondition.
      length_ = static_cast<std::size_t>(std::min<std::uint64_t>(ahead_, file_size_ - at));
      start_ = at;
      window_.resize(length_);
      const Status read = ReadExactly(file_, at, window_.data(), length_, "index node");
      if (!read.IsOk()) {
        // Empties the window, so that a later read does not take bytes from a failed one.
        length_ = 0;
        return read;
      }
    }
    std::memcpy(node, window_.data() + (at - start_), kNodeSize);
    return Status::Ok();
  }

  // False when the node at `at` was already visited by this walk: the
  // siblings form a loop.
  bool FirstVisit(std::uint64_t at) {
    // One bit stands for each 512-byte step of the file. The bits are not cleared, so a reader
    // serves a single walk.
    const std::size_t index = static_cast<std::size_t>(at / kNodeSize);
    if (visited_.empty()) visited_.resize(static_cast<std::size_t>(file_size_ / kNodeSize) + 1);
    if (visited_[index]) return false;
    visited_[index] = true;
    return true;
  }

 private:
  static constexpr std::size_t kMostAhead = std::size_t{256} << 10;
  File& file_;
  std::uint64_t file_size_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
  std::size_t ahead_ = kNodeSize;
  std::vector<std::uint8_t> window_;
  std::vector<bool> visited_;
};

// Walks the compact tree whose root node is at `root`: from the leftmost
// leaf along the right siblings, handing each entry's key and record number
// to `visit`. Every node is checked against the file.
class CompactTreeReader {
 public:
  CompactTreeReader(File& file, const std::string& path, std::uint64_t file_size,
                    std::size_t key_length, std::uint8_t trailing_fill)
      : reader_(file, file_size), path_(path), file_size_(file_size), key_length_(key_length),
        trailing_fill_(trailing_fill) {}

  template <typename Visit>
  Status Walk(std::uint32_t root, Visit visit) {
    std::uint32_t at = root;
    // Down the first children to the leftmost leaf.
    for (int depth = 0;; ++depth) {
      TS_RETURN_IF_ERROR(ReadNode(at));
      // Bit 0x02 of a node's first byte is what marks a leaf, here and for the siblings below.
      if (node_[0] & 0x02) break;
      // Also ends a descent whose child offsets lead back to a node above, which would otherwise
      // go on forever.
      if (depth > 32) return Fault(at, "the tree is deeper than 32 levels");
      if (GetLe16(node_ + 2) == 0) return Fault(at, "an interior node holds no key");
      if (12 + key_length_ + 8 > kNodeSize) return Fault(at, "the key does not fit a node");
      // An interior item is the key, a 4-byte record number and a 4-byte child offset, after 12
      // bytes of node head. With keys of 10 bytes the first child's offset is at 12 + 10 + 4 = 26.
      at = GetBe32(node_ + 12 + key_length_ + 4);
    }
    while (true) {
      // Checked before the leaf's entries are handed out, so no leaf is visited twice even when
      // the siblings lead back.
      if (!reader_.FirstVisit(at)) return Fault(at, "the leaves form a loop");
      TS_RETURN_IF_ERROR(Leaf(at, visit));
      // Taken before the next ReadNode, which overwrites `node_`.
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
    // The sum is made in 64 bits: an offset of 0xFFFFFE00 plus 512 would wrap to 0 in 32 bits and
    // pass as within the file.
    if (at % kNodeSize != 0 || std::uint64_t{at} + kNodeSize > file_size_) {
      return Fault(at, "node offset " + std::to_string(at) + " is not a node of the file (" +
                           std::to_string(file_size_) + " bytes)");
    }
    return reader_.Read(at, node_);
  }

  // Unpacks the leaf in `node_`. Each entry holds, from its low bits up, the record number, the
  // count of leading bytes shared with the key before it, and the count of trailing bytes left
  // out. Only the bytes between those two runs are stored, so the entries can be decoded only from
  // the first onward.
  template <typename Visit>
  Status Leaf(std::uint32_t at, Visit& visit) {
    const std::uint16_t count = GetLe16(node_ + 2);
    const std::uint32_t record_mask = GetLe32(node_ + 14);
    const unsigned record_bits = node_[20], duplicate_bits = node_[21], trailing_bits = node_[22];
    const std::size_t entry_bytes = node_[23];
    // An entry is gathered into 64 bits, hence at most 8 bytes, and its three fields have to fit
    // the bytes it takes: 16 + 4 + 4 bits fill 3 bytes exactly.
    if (entry_bytes == 0 || entry_bytes > 8 ||
        record_bits + duplicate_bits + trailing_bits > 8 * entry_bytes || record_bits > 32) {
      return Fault(at + 20, "the leaf's entry layout is impossible");
    }
    const std::size_t entries_end = kLeafEntriesOffset + std::size_t{count} * entry_bytes;
    // With 3-byte entries, 162 end at 24 + 486 = 510 and fit, while 163 would end at 513.
    if (entries_end > kNodeSize) return Fault(at + 2, "the leaf's " + std::to_string(count) + " entries do not fit it");
    // Lives across the loop, since each entry keeps the first bytes of the key before it. It
    // starts anew for each leaf, so no leaf depends on the one to its left.
    std::string key(key_length_, ' ');
    std::size_t keys_at = kNodeSize;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t value = 0;
      // Goes from the last byte to the first, because the packed value is little-endian.
      for (std::size_t b = entry_bytes; b-- > 0;) {
        value = (value << 8) | node_[kLeafEntriesOffset + i * entry_bytes + b];
      }
      // With fields of 16, 4 and 4 bits and a mask of 0xFFFF, the bytes 07 00 42 make 0x420007:
      // record 7, 2 duplicate bytes, 4 trailing bytes.
      const std::uint32_t record = static_cast<std::uint32_t>(value) & record_mask;
      const std::size_t duplicate = (value >> record_bits) & ((1u << duplicate_bits) - 1);
      const std::size_t trailing =
          (value >> (record_bits + duplicate_bits)) & ((1u << trailing_bits) - 1);
      if (duplicate + trailing > key_length_) {
        return Fault(at + kLeafEntriesOffset + i * entry_bytes,
                     "entry " + std::to_string(i + 1) + " counts more bytes than its key has");
      }
      // For keys of 10 bytes, "SMYTHE" after "SMITH" shares 2 bytes and leaves out 4, so 4 are
      // stored: "YTHE", copied in at position 2.
      const std::size_t fresh = key_length_ - duplicate - trailing;
      // Written as a sum, since `keys_at - fresh` could wrap below zero in unsigned arithmetic.
      if (keys_at < entries_end + fresh) {
        return Fault(at + kLeafEntriesOffset + i * entry_bytes,
                     "entry " + std::to_string(i + 1) + "'s key runs into the entries");
      }
      keys_at -= fresh;
      std::memcpy(key.data() + duplicate, node_ + keys_at, fresh);
      // The tail has to be filled each time, or bytes of a longer key before it would show
      // through.
      std::fill(key.begin() + static_cast<std::ptrdiff_t>(duplicate + fresh), key.end(),
                static_cast<char>(trailing_fill_));
      // A status other than Ok ends the walk and is returned as it is. `key` is reused for the
      // next entry, so a visitor that keeps it has to copy it.
      TS_RETURN_IF_ERROR(visit(key, record));
    }
    return Status::Ok();
  }

  NodeReader reader_;
  // A reference, so the caller's path has to outlive the reader.
  const std::string& path_;
  std::uint64_t file_size_;
  std::size_t key_length_;
  std::uint8_t trailing_fill_;
  std::uint8_t node_[kNodeSize] = {};
};

// Walks an old .IDX tree whose root node is at `root`: nodes of whole
// items (the key, then a big-endian record number in a leaf, child offset
// in an interior node), from the leftmost leaf along the right siblings.
class OldTreeReader {
 public:
  OldTreeReader(File& file, const std::string& path, std::uint64_t file_size,
                std::size_t key_length)
      : reader_(file, file_size), path_(path), file_size_(file_size), key_length_(key_length),
        most_(kInteriorRoom / (key_length + 4)) {}

  template <typename Visit>
  Status Walk(std::uint32_t root, Visit visit) {
    std::uint32_t at = root;
    for (int depth = 0;; ++depth) {
      TS_RETURN_IF_ERROR(ReadNode(at));
      if (node_[0] & 0x02) break;
      if (depth > 32) return Fault(at, "the tree is deeper than 32 levels");
      if (GetLe16(node_ + 2) == 0) return Fault(at, "an interior node holds no key");
      // Here the child offset follows the key directly, with no record number between: for keys of
      // 10 bytes it is at 22, against 26 in a compact node.
      at = GetBe32(node_ + 12 + key_length_);
    }
    std::string key(key_length_, ' ');
    while (true) {
      if (!reader_.FirstVisit(at)) return Fault(at, "the leaves form a loop");
      // ReadNode has already held this count to `most_`, which keeps the items below inside the
      // node.
      const std::size_t count = GetLe16(node_ + 2);
      for (std::size_t i = 0; i < count; ++i) {
        // Items have a fixed stride and keys are stored whole: with keys of 10 bytes they start at
        // 12, 26, 40 and so on.
        const std::uint8_t* item = node_ + 12 + i * (key_length_ + 4);
        std::memcpy(key.data(), item, key_length_);
        TS_RETURN_IF_ERROR(visit(key, GetBe32(item + key_length_)));
      }
      const std::uint32_t right = GetLe32(node_ + 8);
      if (right == kNoNode) return Status::Ok();
      at = right;
      TS_RETURN_IF_ERROR(ReadNode(at));
      if (!(node_[0] & 0x02)) return Fault(at, "a leaf's right sibling is no leaf");
    }
  }

 private:
  // The room for items in a node of either kind, 500 bytes: keys of 10 bytes make items of 14, and
  // 35 fit.
  static constexpr std::size_t kInteriorRoom = kNodeSize - 12;

  Status Fault(std::uint64_t offset, const std::string& what) const {
    return Status::Corrupt(kCorruptIndex, path_, offset, what);
  }

  Status ReadNode(std::uint32_t at) {
    // An offset below the header's size is refused too, since the header's own bytes would
    // otherwise be taken for a node.
    if (at < kOldHeaderSize || at % kNodeSize != 0 || std::uint64_t{at} + kNodeSize > file_size_) {
      return Fault(at, "node offset " + std::to_string(at) + " is not a node of the file (" +
                           std::to_string(file_size_) + " bytes)");
    }
    TS_RETURN_IF_ERROR(reader_.Read(at, node_));
    if (GetLe16(node_ + 2) > most_) {
      return Fault(at + 2, "the node holds " + std::to_string(GetLe16(node_ + 2)) +
                               " keys; " + std::to_string(most_) + " fit it");
    }
    return Status::Ok();
  }

  NodeReader reader_;
  const std::string& path_;
  std::uint64_t file_size_;
  std::size_t key_length_;
  std::size_t most_;
  std::uint8_t node_[kNodeSize] = {};
};

}  // namespace

// An .IDX yields one tag from its header alone. A .CDX takes two passes: its directory tree is
// walked for the names and header offsets of the tags, then each header is read and parsed. One
// bad tag header fails the whole read.
Result<CompactIndex> ReadCompactIndex(File& file, const std::string& path, bool compound) {
  CompactIndex index;
  index.compound = compound;
  if (!compound) {
    TS_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> head,
                        ReadHead(file, path, kOldHeaderSize, "a FoxPro index"));
    // Both kinds of .IDX have their options at this offset, so the shorter head is enough to tell
    // them apart before a compact header is asked for.
    const std::uint8_t options = head[kOptionsOffset];
    if (options & kCompactOptionCompound) {
      return Status::Corrupt(kCorruptIndex, path, kOptionsOffset,
                             "the options say a compound index (.CDX), not a single one");
    }
    CompactTag tag;
    if (options & kCompactOptionCompact) {
      TS_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> header,
                          ReadHead(file, path, kCompactHeaderSize, "a compact FoxPro index"));
      TS_RETURN_IF_ERROR(ParseTagHeader(header, path, 0, &tag));
    } else {
      index.compact = false;
      tag.root = GetLe32(head.data());
      tag.free_list = GetLe32(head.data() + 4);
      tag.key_length = GetLe16(head.data() + kKeyLengthOffset);
      tag.options = options;
      tag.uncompressed = true;
      tag.expression = TextAt(head.data() + kOldKeyOffset, kOldExpressionSize);
      tag.filter = TextAt(head.data() + kOldForOffset, kOldExpressionSize);
      if (tag.expression.empty()) {
        return Status::Corrupt(kCorruptIndex, path, kOldKeyOffset, "no key expression");
      }
      // At least one item has to fit a node, which allows old keys of up to 496 bytes: 12 + 496 +
      // 4 = 512.
      if (tag.key_length == 0 || 12 + std::size_t{tag.key_length} + 4 > kNodeSize) {
        return Status::Corrupt(kCorruptIndex, path, kKeyLengthOffset,
                               "keys of " + std::to_string(tag.key_length) + " bytes");
      }
    }
    index.tags.push_back(std::move(tag));
    return index;
  }
  TS_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> header,
                      ReadHead(file, path, kCompactHeaderSize, "a FoxPro compound index"));
  const std::uint8_t options = header[kOptionsOffset];
  // Both bits are required; either one alone is refused.
  if ((options & (kCompactOptionCompact | kCompactOptionCompound)) !=
      (kCompactOptionCompact | kCompactOptionCompound)) {
    return Status::Corrupt(kCorruptIndex, path, kOptionsOffset,
                           "the options say no compact compound index");
  }
  // Filled field by field and not by ParseTagHeader, which would refuse a directory without a key
  // expression.
  CompactTag& directory = index.directory;
  directory.root = GetLe32(header.data());
  directory.free_list = GetLe32(header.data() + 4);
  directory.key_length = GetLe16(header.data() + kKeyLengthOffset);
  directory.options = options;
  directory.signature = header[kSignatureOffset];
  if (directory.key_length == 0 || directory.key_length > 240) {
    return Status::Corrupt(kCorruptIndex, path, kKeyLengthOffset,
                           "tag names of " + std::to_string(directory.key_length) + " bytes");
  }
  TS_ASSIGN_OR_RETURN(const std::uint64_t file_size, file.Size());
  // The fill byte does not show in the names, as trailing zeros and blanks are both stripped
  // below.
  CompactTreeReader reader(file, path, file_size, directory.key_length, 0);
  TS_RETURN_IF_ERROR(reader.Walk(directory.root, [&](const std::string& key,
                                                     std::uint32_t record) -> Status {
    CompactTag tag;
    tag.name = key;
    while (!tag.name.empty() && (tag.name.back() == ' ' || tag.name.back() == 0)) {
      tag.name.pop_back();
    }
    // In the directory an entry's record number is the offset of the tag's header.
    tag.header_offset = record;
    index.tags.push_back(std::move(tag));
    return Status::Ok();
  }));
  std::vector<std::uint8_t> tag_header(kCompactHeaderSize);
  for (CompactTag& tag : index.tags) {
    const std::uint32_t at = tag.header_offset;
    // The header has to start on a node boundary, but it spans two nodes: 1024 bytes have to lie
    // within the file.
    if (at % kNodeSize != 0 || std::uint64_t{at} + kCompactHeaderSize > file_size) {
      return Status::Corrupt(kCorruptIndex, path, at,
                             "tag " + tag.name + "'s header at offset " + std::to_string(at) +
                                 " is not within the file");
    }
    TS_RETURN_IF_ERROR(ReadExactly(file, at, tag_header.data(), tag_header.size(), "tag header"));
    TS_RETURN_IF_ERROR(ParseTagHeader(tag_header, path, at, &tag));
  }
  return index;
}

// Picks the reader by the tag's layout. `trailing_fill` plays no part for an old .IDX, whose nodes
// store whole keys.
Status WalkCompactTag(File& file, const std::string& path, const CompactTag& tag,
                      std::uint8_t trailing_fill,
                      const std::function<Status(const std::string& key, std::uint32_t record)>& visit) {
  TS_ASSIGN_OR_RETURN(const std::uint64_t file_size, file.Size());
  if (tag.uncompressed) {
    OldTreeReader reader(file, path, file_size, tag.key_length);
    return reader.Walk(tag.root, visit);
  }
  CompactTreeReader reader(file, path, file_size, tag.key_length, trailing_fill);
  return reader.Walk(tag.root, visit);
}

// Keeps only the entry before the current one, so memory does not grow with the tag, and stops at
// the first break. It tests ascending order whatever the tag's `descending` says.
Result<std::optional<OrderBreak>> FindOrderBreak(File& file, const std::string& path,
                                                 const CompactTag& tag, std::uint8_t trailing_fill) {
  TS_ASSIGN_OR_RETURN(const std::uint64_t file_size, file.Size());
  std::string previous;
  std::uint32_t previous_record = 0;
  std::uint64_t at = 0;
  std::optional<OrderBreak> found;
  // A status that stops the walk once the break is found.
  const Status kFound = Status::Error(kInvalidParameter, "found");
  const auto visit = [&](const std::string& key, std::uint32_t record) -> Status {
    ++at;
    if (at > 1) {
      const int c = CompareBytes(reinterpret_cast<const std::uint8_t*>(key.data()),
                                 reinterpret_cast<const std::uint8_t*>(previous.data()), key.size());
      // Equal keys have to come with rising record numbers: after ("A", 3) and ("A", 7), an entry
      // ("A", 5) gives entry 3, record 5. The same pair repeated is no break.
      if (c < 0 || (c == 0 && record < previous_record)) {
        found = OrderBreak{at, record};
        return kFound;
      }
      // Keys of one walk share one length, so after the first entry the buffer already has the
      // right size.
      std::memcpy(previous.data(), key.data(), key.size());
    } else {
      previous = key;
    }
    previous_record = record;
    return Status::Ok();
  };
  Status walked = Status::Ok();
  if (tag.uncompressed) {
    OldTreeReader reader(file, path, file_size, tag.key_length);
    walked = reader.Walk(tag.root, visit);
  } else {
    CompactTreeReader reader(file, path, file_size, tag.key_length, trailing_fill);
    walked = reader.Walk(tag.root, visit);
  }
  // Has to come before the walk's status is looked at: a break found makes the walk return kFound,
  // which would otherwise be passed on as a failure.
  if (found) return found;
  TS_RETURN_IF_ERROR(walked);
  return std::optional<OrderBreak>();
}

}  // namespace engine::xbase
