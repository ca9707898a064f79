/*
 * Writes FoxPro index trees bottom-up in one pass from keys that arrive sorted, with at most an
 * open and a waiting node held per level. A sink hands out file offsets through Reserve and takes
 * the bytes through Write, often later, since a node needs its right sibling's offset and a header
 * its root's. The compact formats are driven by BeginTag, Add for each key and EndTag, then
 * Finish, which for a .CDX fills the directory room taken before the first tag. The old .IDX has
 * one tree of uncompressed items, its root's place fixed at the start.
 */
#include "engine/xbase/compact_writer.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "engine/base/byte_order.h"
#include "engine/base/compare_bytes.h"

namespace engine::xbase {
namespace {

constexpr std::size_t kNode = kCompactNodeSize;
constexpr std::size_t kLeafEntries = 24;
constexpr std::size_t kLeafRoom = kNode - kLeafEntries;  // 488
constexpr std::size_t kInteriorRoom = kNode - 12;        // 500
// Stands in a sibling field where there is no node. The sinks refuse to reserve past 0xFFFFFFFF,
// so no node can have this offset.
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
constexpr std::uint16_t kAttrRoot = 0x01;
constexpr std::uint16_t kAttrLeaf = 0x02;
constexpr std::size_t kFileSinkBuffer = std::size_t{1} << 20;

// The bits needed to hold `value`: 10 takes 4, 1000 takes 10. Zero takes none, so the record's
// width is raised to at least 1 by the caller.
unsigned BitLength(std::uint64_t value) {
  unsigned bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

// The key's length without its trailing pad.
std::size_t Significant(const std::uint8_t* key, std::size_t length, std::uint8_t fill) {
  // Eight copies of the pad byte, so the word compare works in either byte order. Whole words of
  // pad go first, then the byte loop takes at most seven more. SMITH padded to 10 comes to 5, a
  // key of pad alone to 0.
  const std::uint64_t pad = 0x0101010101010101ull * fill;
  while (length >= 8) {
    std::uint64_t word;
    std::memcpy(&word, key + length - 8, 8);
    if (word != pad) break;
    length -= 8;
  }
  while (length > 0 && key[length - 1] == fill) --length;
  return length;
}

// The nodes of one level of a tree, written as they complete: each is
// given its offset and its left sibling, and waits for the next, whose
// offset is its right sibling.
class NodeChain {
 public:
  // Places `open` (kNode bytes, its count set) after the level's last node;
  // `open` is left cleared for the next. Answers the node's offset.
  Result<std::uint32_t> Append(NodeSink& sink, std::vector<std::uint8_t>* open) {
    // The offset comes first: the waiting node needs it as its right sibling before it can be
    // written, and this node takes the waiting one's offset as its left.
    TS_ASSIGN_OR_RETURN(const std::uint32_t offset, sink.Reserve(kNode));
    PutLe32(open->data() + 4, completed_ == 0 ? kNoNode : waiting_offset_);
    if (completed_ > 0) {
      PutLe32(waiting_.data() + 8, offset);
      TS_RETURN_IF_ERROR(sink.Write(waiting_offset_, waiting_.data(), kNode));
    }
    // The swap saves copying the node, but what comes back is the node just written, or an empty
    // vector the first time, hence the refill with kNode zeros.
    waiting_.swap(*open);
    open->assign(kNode, 0);
    waiting_offset_ = offset;
    ++completed_;
    return offset;
  }
  // Writes the level's last node, which has no right sibling.
  Status Close(NodeSink& sink) {
    // REQUIRES: at least one Append, as waiting_ has no bytes before it.
    PutLe32(waiting_.data() + 8, kNoNode);
    return sink.Write(waiting_offset_, waiting_.data(), kNode);
  }
  std::uint64_t Completed() const { return completed_; }

 private:
  std::vector<std::uint8_t> waiting_;  // the node completed last
  std::uint32_t waiting_offset_ = 0;
  std::uint64_t completed_ = 0;
};

// One tag's tree, written bottom-up as its entries come: each level keeps
// its open node and the node completed before it, which is written once the
// next node of its level has an offset (its right sibling).
class TreeWriter {
 public:
  // A leaf entry packs the record and two key counts into whole bytes, and the bits left by
  // rounding up go to the record. With 10-byte keys and 1000 as the highest record, the counts
  // take 4 bits each and the record 10, 18 in all: 3 bytes, so the record gets 16 bits and the
  // mask is 0xFFFF.
  TreeWriter(NodeSink& sink, std::size_t key_length, std::uint8_t fill,
             std::uint32_t highest_record)
      : sink_(sink), key_length_(key_length), fill_(fill) {
    duplicate_bits_ = BitLength(key_length);
    const unsigned need = 2 * duplicate_bits_ + std::max(1u, BitLength(highest_record));
    entry_bytes_ = (need + 7) / 8;
    record_bits_ = 8 * entry_bytes_ - 2 * duplicate_bits_;
    record_mask_ = (std::uint64_t{1} << record_bits_) - 1;
    // StartLeaf copies the widths and masks into the node, so they have to be set by now.
    levels_.emplace_back();
    StartLeaf();
  }

  // REQUIRES: keys in the tree's order, which is not checked, each of key_length_ bytes. An entry
  // stores only the bytes between the prefix shared with the previous key and the trailing pad.
  Status Add(const std::uint8_t* key, std::uint32_t record) {
    // A larger number would run into the bits of the duplicate count.
    if (record > record_mask_) {
      return Status::Error(kInvalidParameter, "record " + std::to_string(record) +
                                                  " beyond the leaves' record numbers");
    }
    const std::size_t significant = Significant(key, key_length_, fill_);
    const std::size_t trailing = key_length_ - significant;
    // The first try may find the leaf full and open another; the second then meets an empty leaf.
    // A key that does not fit an empty leaf ends in the error below.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Level& leaf = levels_.front();
      std::size_t duplicate = 0;
      // A leaf's first key is stored without reference to the leaf before. Stopping at the shorter
      // significant length keeps pad bytes out of the duplicate count, so it never overlaps the
      // trailing count. With 10-byte keys, SMITH after SMITE has 4 duplicate, 5 trailing and 1
      // fresh byte.
      if (leaf.count > 0) {
        duplicate = CommonPrefix(leaf.last_key.data(), key,
                                 std::min(significant, previous_significant_));
      }
      const std::size_t fresh = significant - duplicate;
      if (entry_bytes_ + fresh > leaf_free_) {
        // The leaf is full: the entry opens the next one.
        if (leaf.count == 0) break;
        TS_RETURN_IF_ERROR(Complete(0));
        StartLeaf();
        continue;
      }
      std::uint8_t* node = leaf.open.data();
      // From the low bits up: record, duplicate, trailing, stored low byte first. With 16 record
      // bits and 4 for each count, record 7 with 4 duplicate and 5 trailing bytes is 0x540007,
      // stored as 07 00 54.
      const std::uint64_t value = record | (std::uint64_t{duplicate} << record_bits_) |
                                  (std::uint64_t{trailing} << (record_bits_ + duplicate_bits_));
      for (unsigned b = 0; b < entry_bytes_; ++b) {
        node[kLeafEntries + leaf.count * entry_bytes_ + b] = static_cast<std::uint8_t>(value >> (8 * b));
      }
      // Key bytes grow down from the node's end while entries grow up from byte 24, and leaf_free_
      // is the gap between them. A key equal to the previous one has no fresh bytes and costs its
      // entry alone.
      keys_at_ -= fresh;
      std::memcpy(node + keys_at_, key + duplicate, fresh);
      leaf_free_ -= entry_bytes_ + fresh;
      PutLe16(node + 12, static_cast<std::uint16_t>(leaf_free_));
      ++leaf.count;
      // Kept whole, because the interior item that Complete makes of it is not compressed.
      std::memcpy(leaf.last_key.data(), key, key_length_);
      leaf.last_record = record;
      previous_significant_ = significant;
      return Status::Ok();
    }
    return Status::Error(kInvalidParameter,
                         "a key of " + std::to_string(key_length_) + " bytes does not fit a leaf");
  }

  // Completes every level; answers the root's offset.
  Result<std::uint32_t> Finish() {
    // Completing a level's open node pushes an item into the level above, creating it if need be.
    // The climb ends at the top level once that has no completed node: its open node is the root.
    // Without any keys the root is an empty leaf.
    for (std::size_t at = 0;; ++at) {
      if (at + 1 == levels_.size() && levels_[at].chain.Completed() == 0) {
        Level& root = levels_[at];
        std::uint8_t* node = root.open.data();
        // A root that is also the only leaf keeps its leaf bit and gets 3; an interior root gets
        // 1.
        PutLe16(node, static_cast<std::uint16_t>(GetLe16(node) | kAttrRoot));
        PutLe16(node + 2, static_cast<std::uint16_t>(root.count));
        PutLe32(node + 4, kNoNode);
        PutLe32(node + 8, kNoNode);
        TS_ASSIGN_OR_RETURN(const std::uint32_t offset, sink_.Reserve(kNode));
        TS_RETURN_IF_ERROR(sink_.Write(offset, node, kNode));
        return offset;
      }
      TS_RETURN_IF_ERROR(Complete(at));
      // Complete left the level's last node waiting, and without Close it would never be written.
      TS_RETURN_IF_ERROR(levels_[at].chain.Close(sink_));
    }
  }

 private:
  struct Level {
    std::vector<std::uint8_t> open = std::vector<std::uint8_t>(kNode, 0);
    std::size_t count = 0;
    std::vector<std::uint8_t> last_key;  // the last entry below the open node
    std::uint32_t last_record = 0;
    NodeChain chain;
  };

  // Needed after every completed leaf too: the node comes back zeroed, while each leaf carries its
  // own free room, masks and widths in bytes 12 to 23.
  void StartLeaf() {
    Level& leaf = levels_.front();
    std::fill(leaf.open.begin(), leaf.open.end(), 0);
    leaf.last_key.resize(key_length_);
    leaf.count = 0;
    std::uint8_t* node = leaf.open.data();
    PutLe16(node, kAttrLeaf);
    PutLe16(node + 12, static_cast<std::uint16_t>(kLeafRoom));
    // The record can get more than the 32 bits of this field: 100-byte keys with 32-bit record
    // numbers need 46 bits, so 6 bytes, of which 34 go to the record. The field then holds
    // 0xFFFFFFFF, which still covers a 32-bit record number.
    PutLe32(node + 14, static_cast<std::uint32_t>(record_mask_));
    node[18] = static_cast<std::uint8_t>((1u << duplicate_bits_) - 1);
    node[19] = static_cast<std::uint8_t>((1u << duplicate_bits_) - 1);
    node[20] = static_cast<std::uint8_t>(record_bits_);
    node[21] = static_cast<std::uint8_t>(duplicate_bits_);
    node[22] = static_cast<std::uint8_t>(duplicate_bits_);
    node[23] = static_cast<std::uint8_t>(entry_bytes_);
    keys_at_ = kNode;
    leaf_free_ = kLeafRoom;
  }

  // Gives the open node of level `at` its offset, writes the node waiting
  // before it, and hands its last entry up as an interior item. The open
  // node waits in its turn; the caller starts the next.
  Status Complete(std::size_t at) {
    Level& level = levels_[at];
    PutLe16(level.open.data() + 2, static_cast<std::uint16_t>(level.count));
    TS_ASSIGN_OR_RETURN(const std::uint32_t offset, level.chain.Append(sink_, &level.open));
    level.count = 0;
    const std::vector<std::uint8_t> last_key = level.last_key;
    // Append cleared the node but not last_key and last_record, which still describe it and become
    // the item that leads to it.
    return Push(at + 1, last_key.data(), level.last_record, offset);
  }

  Status Push(std::size_t at, const std::uint8_t* key, std::uint32_t record, std::uint32_t child) {
    if (levels_.size() == at) levels_.emplace_back();
    const std::size_t item = key_length_ + 8;
    // A full node is completed only when another item comes, so the node opened after it never
    // stays empty. Complete calls Push for the level above, so one item may complete nodes on
    // several levels. With 10-byte keys an item takes 18 bytes and a node holds 27.
    if (levels_[at].count == kInteriorRoom / item) TS_RETURN_IF_ERROR(Complete(at));
    Level& level = levels_[at];
    std::uint8_t* slot = level.open.data() + 12 + level.count * item;
    std::memcpy(slot, key, key_length_);
    // Both numbers are big-endian here, unlike the little-endian fields in the node's head.
    PutBe32(slot + key_length_, record);
    PutBe32(slot + key_length_ + 4, child);
    ++level.count;
    level.last_key.assign(key, key + key_length_);
    level.last_record = record;
    return Status::Ok();
  }

  NodeSink& sink_;
  std::size_t key_length_;
  std::uint8_t fill_;
  unsigned duplicate_bits_ = 0, record_bits_ = 0, entry_bytes_ = 0;
  std::uint64_t record_mask_ = 0;
  std::deque<Level> levels_;  // the leaves first
  std::size_t keys_at_ = kNode;
  std::size_t leaf_free_ = kLeafRoom;
  // Counts only while the open leaf has an entry; Add ignores it for a leaf's first key.
  std::size_t previous_significant_ = 0;
};

// The directory's tree of `names` and their tag headers' offsets into
// `sink`, its record numbers sized for `highest`.
Status WriteDirectory(NodeSink& sink, std::size_t name_length, const std::vector<std::string>& names,
                      const std::vector<std::uint32_t>& header_at, std::uint32_t highest,
                      std::uint32_t* root) {
  // The tag header's offset takes the record number's place. The tree needs the names in byte
  // order while header_at follows the order of `names`, so the two are sorted as pairs, each name
  // first cut or zero-padded to name_length.
  std::vector<std::pair<std::string, std::uint32_t>> directory;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string key = names[i].substr(0, name_length);
    key.resize(name_length, '\0');
    directory.emplace_back(key, header_at[i]);
  }
  std::sort(directory.begin(), directory.end());
  TreeWriter tree(sink, name_length, 0, std::max<std::uint32_t>(highest, 1));
  for (const auto& [key, offset] : directory) {
    TS_RETURN_IF_ERROR(tree.Add(reinterpret_cast<const std::uint8_t*>(key.data()), offset));
  }
  TS_ASSIGN_OR_RETURN(*root, tree.Finish());
  return Status::Ok();
}

// An old .IDX's tree: nodes of whole items, written as they fill but for
// the root, whose place at 512 is kept from the start.
class OldTreeWriter {
 public:
  // An item is a key and a 4-byte number: 10-byte keys make items of 14 bytes, 35 to a node.
  OldTreeWriter(NodeSink& sink, std::size_t key_length, std::uint32_t root_at)
      : sink_(sink), key_length_(key_length), most_(kInteriorRoom / (key_length + 4)),
        root_at_(root_at) {
    levels_.emplace_back();
  }

  Status Add(const std::uint8_t* key, std::uint32_t record) { return Put(0, key, record); }

  Status Finish() {
    for (std::size_t at = 0;; ++at) {
      if (at + 1 == levels_.size() && levels_[at].chain.Completed() == 0) {
        Level& root = levels_[at];
        std::uint8_t* node = root.open.data();
        PutLe16(node, static_cast<std::uint16_t>(at == 0 ? kAttrLeaf | kAttrRoot : kAttrRoot));
        PutLe16(node + 2, static_cast<std::uint16_t>(root.count));
        PutLe32(node + 4, kNoNode);
        PutLe32(node + 8, kNoNode);
        // No Reserve here, unlike the compact tree's root: the place was taken before any other
        // node, and its content is known only now.
        return sink_.Write(root_at_, node, kNode);
      }
      TS_RETURN_IF_ERROR(Complete(at));
      TS_RETURN_IF_ERROR(levels_[at].chain.Close(sink_));
    }
  }

 private:
  struct Level {
    std::vector<std::uint8_t> open = std::vector<std::uint8_t>(kNode, 0);
    std::size_t count = 0;
    std::vector<std::uint8_t> last_key;
    NodeChain chain;
  };

  // Adds an item to level `at`: a leaf's record, an interior node's child.
  Status Put(std::size_t at, const std::uint8_t* key, std::uint32_t number) {
    if (levels_.size() == at) levels_.emplace_back();
    // Tested before adding, so a node that is exactly full stays open and can still become the
    // root.
    if (levels_[at].count == most_) TS_RETURN_IF_ERROR(Complete(at));
    Level& level = levels_[at];
    std::uint8_t* item = level.open.data() + 12 + level.count * (key_length_ + 4);
    std::memcpy(item, key, key_length_);
    PutBe32(item + key_length_, number);
    ++level.count;
    level.last_key.assign(key, key + key_length_);
    return Status::Ok();
  }

  Status Complete(std::size_t at) {
    Level& level = levels_[at];
    // The attribute is set at completion because Append hands back a zeroed node. The root bit is
    // left to Finish, since a node completed here has a sibling or a parent.
    PutLe16(level.open.data(), static_cast<std::uint16_t>(at == 0 ? kAttrLeaf : 0));
    PutLe16(level.open.data() + 2, static_cast<std::uint16_t>(level.count));
    TS_ASSIGN_OR_RETURN(const std::uint32_t offset, level.chain.Append(sink_, &level.open));
    level.count = 0;
    const std::vector<std::uint8_t> last_key = level.last_key;
    return Put(at + 1, last_key.data(), offset);
  }

  NodeSink& sink_;
  std::size_t key_length_;
  std::size_t most_;
  std::uint32_t root_at_;
  std::deque<Level> levels_;
};

}  // namespace

struct OldIdxWriter::State {
  // Borrowed: the sink has to outlive the writer, and the tree refers to it as well.
  NodeSink* sink = nullptr;
  std::vector<std::uint8_t> header;
  std::optional<OldTreeWriter> tree;
};

OldIdxWriter::OldIdxWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
OldIdxWriter::~OldIdxWriter() = default;
OldIdxWriter::OldIdxWriter(OldIdxWriter&&) noexcept = default;

Result<OldIdxWriter> OldIdxWriter::Start(NodeSink& sink, std::vector<std::uint8_t> header) {
  if (header.size() != kOldIdxHeaderSize) {
    return Status::Error(kInvalidParameter, "an .IDX header of " + std::to_string(header.size()) +
                                                " bytes");
  }
  const std::size_t key_length = GetLe16(header.data() + 12);
  // A node has to hold its 12-byte head and at least one item; this is checked before the sink is
  // touched.
  if (key_length == 0 || 12 + key_length + 4 > kNode) {
    return Status::Error(kInvalidParameter, "keys of " + std::to_string(key_length) + " bytes");
  }
  TS_ASSIGN_OR_RETURN(const std::uint32_t at, sink.Reserve(kOldIdxHeaderSize));
  // The header is written at 0, so the sink has to be unused.
  if (at != 0) return Status::Error(kInvalidParameter, "an .IDX starts at offset 0");
  // Taken right after the header, because Finish stores kOldIdxHeaderSize as the root's offset.
  TS_ASSIGN_OR_RETURN(const std::uint32_t root_at, sink.Reserve(kNode));
  auto state = std::make_unique<State>();
  state->sink = &sink;
  state->header = std::move(header);
  state->tree.emplace(sink, key_length, root_at);
  return OldIdxWriter(std::move(state));
}

Status OldIdxWriter::Add(const std::uint8_t* key, std::uint32_t record) {
  return state_->tree->Add(key, record);
}

Status OldIdxWriter::Finish() {
  State& s = *state_;
  TS_RETURN_IF_ERROR(s.tree->Finish());
  // Reserving nothing answers the current end, which with the tree complete is the file's size.
  TS_ASSIGN_OR_RETURN(const std::uint32_t end, s.sink->Reserve(0));
  PutLe32(s.header.data(), static_cast<std::uint32_t>(kOldIdxHeaderSize));
  PutLe32(s.header.data() + 4, kNoNode);
  PutLe32(s.header.data() + 8, end);
  return s.sink->Write(0, s.header.data(), s.header.size());
}

Result<std::uint32_t> MemorySink::Reserve(std::size_t bytes) {
  // base_ is the file offset of the first byte held, so a directory built in memory already
  // carries its final offsets. The sum is made in 64 bits to let the check see it pass 32.
  const std::uint64_t offset = std::uint64_t{base_} + bytes_.size();
  if (offset + bytes > 0xFFFFFFFFu) {
    return Status::Error(kNotSupported, "a compact index past 4 GB");
  }
  bytes_.resize(bytes_.size() + bytes, 0);
  return static_cast<std::uint32_t>(offset);
}

Status MemorySink::Write(std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
  // REQUIRES: a range that Reserve gave out; nothing checks it here.
  std::memcpy(bytes_.data() + (offset - base_), bytes, size);
  return Status::Ok();
}

FileSink::FileSink(File& out, std::function<void(std::uint64_t)> flushed)
    : out_(out), flushed_(std::move(flushed)) {
  buffer_.reserve(kFileSinkBuffer);
}

Result<std::uint32_t> FileSink::Reserve(std::size_t bytes) {
  if (end_ + bytes > 0xFFFFFFFFu) {
    return Status::Error(kNotSupported, "a compact index past 4 GB");
  }
  // buffer_ holds the file's bytes from base_ to end_. The buffer takes 2048 nodes of 512 bytes,
  // and the next one flushes it. Room reserved but not yet written goes out as zeros and is
  // overwritten later. A block larger than the buffer is taken into an empty one, which grows.
  if (buffer_.size() + bytes > kFileSinkBuffer && !buffer_.empty()) {
    TS_RETURN_IF_ERROR(Flush());
    base_ = end_;
    buffer_.clear();
  }
  const auto offset = static_cast<std::uint32_t>(end_);
  buffer_.resize(buffer_.size() + bytes, 0);
  end_ += bytes;
  return offset;
}

Status FileSink::Write(std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
  // Reserve flushes only between blocks, so a block lies wholly in the buffer or wholly in the
  // file and its offset alone decides. Tag headers and waiting nodes are often behind base_ by the
  // time they are written.
  if (offset >= base_) {
    std::memcpy(buffer_.data() + (offset - base_), bytes, size);
    return Status::Ok();
  }
  return out_.WriteAt(offset, bytes, size);
}

Status FileSink::Flush() {
  // Leaves the buffer and base_ as they are, for Reserve to move on. The writers above and below
  // do not call it, so the sink's owner has to, after the last Write.
  if (buffer_.empty()) return Status::Ok();
  TS_RETURN_IF_ERROR(out_.WriteAt(base_, buffer_.data(), buffer_.size()));
  // Tells how far the file is filled, though blocks before that offset may still be written again.
  if (flushed_) flushed_(base_ + buffer_.size());
  return Status::Ok();
}

struct CompactFileWriter::State {
  NodeSink* sink = nullptr;
  bool compound = false;
  std::vector<std::uint8_t> file_header;
  std::vector<std::string> names;
  std::uint32_t highest_record = 1;
  std::uint32_t directory_at = 0;
  std::size_t directory_bytes = 0;
  // In the order of BeginTag, which has to be the order of `names`: the directory pairs them by
  // index.
  std::vector<std::uint32_t> header_at;
  // The tag being written.
  std::vector<std::uint8_t> header;
  std::optional<TreeWriter> tree;
};

CompactFileWriter::CompactFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
CompactFileWriter::~CompactFileWriter() = default;
CompactFileWriter::CompactFileWriter(CompactFileWriter&&) noexcept = default;

Result<CompactFileWriter> CompactFileWriter::Cdx(NodeSink& sink,
                                                 std::vector<std::uint8_t> file_header,
                                                 std::vector<std::string> names,
                                                 std::uint32_t highest_record) {
  if (file_header.size() != kCompactHeaderSize) {
    return Status::Error(kInvalidParameter, "a .CDX needs its file header");
  }
  auto state = std::make_unique<State>();
  state->sink = &sink;
  state->compound = true;
  state->file_header = std::move(file_header);
  state->names = std::move(names);
  state->highest_record = std::max<std::uint32_t>(highest_record, 1);
  TS_ASSIGN_OR_RETURN(const std::uint32_t at, sink.Reserve(kCompactHeaderSize));
  if (at != 0) return Status::Error(kInvalidParameter, "a .CDX starts at offset 0");
  // The directory comes before the tags, whose offsets it holds: it is
  // given the room it takes with the widest record numbers.
  const std::size_t name_length = GetLe16(state->file_header.data() + 12);
  // Only the size of this trial is used. The layout depends on the names and the entries' width
  // and not on the offsets' values, so the same filler offset serves every tag.
  MemorySink widest(kCompactHeaderSize);
  std::uint32_t root = 0;
  TS_RETURN_IF_ERROR(WriteDirectory(widest, name_length, state->names,
                                    std::vector<std::uint32_t>(state->names.size(), 0xFFFFFFFFu),
                                    0xFFFFFFFFu, &root));
  state->directory_bytes = widest.Bytes().size();
  TS_ASSIGN_OR_RETURN(state->directory_at, sink.Reserve(state->directory_bytes));
  return CompactFileWriter(std::move(state));
}

Result<CompactFileWriter> CompactFileWriter::Idx(NodeSink& sink, std::uint32_t highest_record) {
  auto state = std::make_unique<State>();
  // Nothing is reserved yet: the one tag's header doubles as the file's, and BeginTag places it at
  // the sink's start.
  state->sink = &sink;
  state->highest_record = std::max<std::uint32_t>(highest_record, 1);
  return CompactFileWriter(std::move(state));
}

Status CompactFileWriter::BeginTag(std::vector<std::uint8_t> header, std::uint16_t key_length,
                                   std::uint8_t trailing_fill) {
  State& s = *state_;
  if (header.size() != kCompactHeaderSize) {
    return Status::Error(kInvalidParameter,
                         "a tag header of " + std::to_string(header.size()) + " bytes");
  }
  if (!s.compound && !s.header_at.empty()) {
    return Status::Error(kInvalidParameter, "an .IDX holds one tag");
  }
  // The header's room comes before the tag's nodes, but EndTag writes it, once the root is known.
  TS_ASSIGN_OR_RETURN(const std::uint32_t at, s.sink->Reserve(kCompactHeaderSize));
  s.header_at.push_back(at);
  s.header = std::move(header);
  s.tree.emplace(*s.sink, key_length, trailing_fill, s.highest_record);
  return Status::Ok();
}

Status CompactFileWriter::Add(const std::uint8_t* key, std::uint32_t record) {
  // REQUIRES: a tag is open, as there is no tree before BeginTag or after EndTag.
  return state_->tree->Add(key, record);
}

Status CompactFileWriter::EndTag() {
  State& s = *state_;
  TS_ASSIGN_OR_RETURN(const std::uint32_t root, s.tree->Finish());
  s.tree.reset();
  // The root, the next four bytes and bytes 16 to 35 are replaced; the rest goes out as BeginTag
  // received it.
  PutLe32(s.header.data(), root);
  PutLe32(s.header.data() + 4, 0);
  std::fill(s.header.begin() + 16, s.header.begin() + 36, 0);  // statistics
  return s.sink->Write(s.header_at.back(), s.header.data(), s.header.size());
}

Status CompactFileWriter::Finish() {
  State& s = *state_;
  if (!s.compound) return Status::Ok();
  if (s.header_at.size() != s.names.size()) {
    return Status::Error(kInvalidParameter, std::to_string(s.names.size()) + " tags named, " +
                                                std::to_string(s.header_at.size()) + " written");
  }
  const std::size_t name_length = GetLe16(s.file_header.data() + 12);
  // Headers are reserved at ascending offsets, so the last one is the highest.
  const std::uint32_t highest = s.header_at.empty() ? 1 : s.header_at.back();
  MemorySink directory(s.directory_at);
  std::uint32_t root = 0;
  TS_RETURN_IF_ERROR(WriteDirectory(directory, name_length, s.names, s.header_at, highest, &root));
  // With 10-byte names and the last header at 0x20000, entries take 4 bytes where the widest take
  // 5, so a leaf may hold more of them. The second pass uses the width that the room was measured
  // with and therefore fills it exactly.
  if (directory.Bytes().size() != s.directory_bytes) {
    // Narrower record numbers took fewer nodes: keep the room's widths.
    directory = MemorySink(s.directory_at);
    TS_RETURN_IF_ERROR(
        WriteDirectory(directory, name_length, s.names, s.header_at, 0xFFFFFFFFu, &root));
  }
  TS_RETURN_IF_ERROR(
      s.sink->Write(s.directory_at, directory.Bytes().data(), directory.Bytes().size()));
  // The file header goes last, since the directory's root is known only now. The number at offset
  // 8 becomes one more than in the header given to Cdx.
  std::vector<std::uint8_t>& header = s.file_header;
  PutLe32(header.data(), root);
  PutLe32(header.data() + 4, 0);
  PutLe32(header.data() + 8, GetLe32(header.data() + 8) + 1);
  return s.sink->Write(0, header.data(), header.size());
}

Result<std::vector<std::uint8_t>> BuildCdx(const std::vector<std::uint8_t>& file_header,
                                           const std::vector<std::string>& names,
                                           const std::vector<TagEntries>& tags,
                                           std::uint32_t highest_record) {
  if (names.size() != tags.size()) {
    return Status::Error(kInvalidParameter, "a .CDX needs a name per tag");
  }
  MemorySink sink;
  TS_ASSIGN_OR_RETURN(CompactFileWriter writer,
                      CompactFileWriter::Cdx(sink, file_header, names, highest_record));
  for (const TagEntries& tag : tags) {
    TS_RETURN_IF_ERROR(writer.BeginTag(tag.header, tag.key_length, tag.trailing_fill));
    for (const auto& [key, record] : tag.entries) {
      // Add takes a bare pointer and reads key_length bytes from it, so a shorter key has to be
      // stopped here.
      if (key.size() != tag.key_length) {
        return Status::Error(kInvalidParameter, "a key of " + std::to_string(key.size()) +
                                                    " bytes for a tag of " +
                                                    std::to_string(tag.key_length));
      }
      TS_RETURN_IF_ERROR(writer.Add(reinterpret_cast<const std::uint8_t*>(key.data()), record));
    }
    TS_RETURN_IF_ERROR(writer.EndTag());
  }
  TS_RETURN_IF_ERROR(writer.Finish());
  return std::move(sink.Bytes());
}

}  // namespace engine::xbase
