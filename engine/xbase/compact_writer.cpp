#include "engine/xbase/compact_writer.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"

namespace engine::xbase {
namespace {

constexpr std::size_t kNode = kCompactNodeSize;
constexpr std::size_t kLeafEntries = 24;
constexpr std::size_t kLeafRoom = kNode - kLeafEntries;  // 488
constexpr std::size_t kInteriorRoom = kNode - 12;        // 500
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
constexpr std::uint16_t kAttrRoot = 0x01;
constexpr std::uint16_t kAttrLeaf = 0x02;

unsigned BitLength(std::uint64_t value) {
  unsigned bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

using Entry = std::pair<std::string, std::uint32_t>;

struct Node {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kNode, 0);
  std::uint32_t offset = 0;
  Entry last;  // the last entry below it
};

// The key without the trailing pad.
std::size_t Significant(const std::string& key, std::uint8_t fill) {
  std::size_t n = key.size();
  while (n > 0 && static_cast<std::uint8_t>(key[n - 1]) == fill) --n;
  return n;
}

class TreeBuilder {
 public:
  TreeBuilder(std::size_t key_length, std::uint8_t fill, std::uint32_t highest_record,
              std::vector<std::uint8_t>* file)
      : key_length_(key_length), fill_(fill), file_(file) {
    duplicate_bits_ = BitLength(key_length);
    const unsigned need = 2 * duplicate_bits_ + std::max(1u, BitLength(highest_record));
    entry_bytes_ = (need + 7) / 8;
    record_bits_ = 8 * entry_bytes_ - 2 * duplicate_bits_;
  }

  // Appends the tree's nodes to the file; answers the root's offset.
  Result<std::uint32_t> Build(const std::vector<Entry>& entries) {
    std::vector<Node> level;
    TS_RETURN_IF_ERROR(Leaves(entries, &level));
    while (level.size() > 1) {
      std::vector<Node> up;
      Interior(level, &up);
      Place(&level);
      level = std::move(up);
    }
    SetAttributes(&level.front(), kAttrRoot | Attributes(level.front()));
    Place(&level);
    return level.front().offset;
  }

 private:
  static std::uint16_t Attributes(const Node& node) { return GetLe16(node.bytes.data()); }
  static void SetAttributes(Node* node, std::uint16_t attributes) {
    PutLe16(node->bytes.data(), attributes);
  }

  Status Leaves(const std::vector<Entry>& entries, std::vector<Node>* leaves) {
    const std::uint64_t record_mask = (std::uint64_t{1} << record_bits_) - 1;
    auto start = [&]() {
      leaves->emplace_back();
      Node& node = leaves->back();
      PutLe16(node.bytes.data(), kAttrLeaf);
      PutLe32(node.bytes.data() + 14, static_cast<std::uint32_t>(record_mask));
      node.bytes[18] = static_cast<std::uint8_t>((1u << duplicate_bits_) - 1);
      node.bytes[19] = static_cast<std::uint8_t>((1u << duplicate_bits_) - 1);
      node.bytes[20] = static_cast<std::uint8_t>(record_bits_);
      node.bytes[21] = static_cast<std::uint8_t>(duplicate_bits_);
      node.bytes[22] = static_cast<std::uint8_t>(duplicate_bits_);
      node.bytes[23] = static_cast<std::uint8_t>(entry_bytes_);
      PutLe16(node.bytes.data() + 12, static_cast<std::uint16_t>(kLeafRoom));
    };
    start();
    std::size_t count = 0, keys_at = kNode, free = kLeafRoom;
    const Entry* previous = nullptr;
    for (const Entry& entry : entries) {
      if (entry.first.size() != key_length_) {
        return Status::Error(kInvalidParameter, "a key of " + std::to_string(entry.first.size()) +
                                                    " bytes for a tag of " +
                                                    std::to_string(key_length_));
      }
      if (entry.second > record_mask) {
        return Status::Error(kInvalidParameter, "record " + std::to_string(entry.second) +
                                                    " beyond the leaves' record numbers");
      }
      for (int attempt = 0; attempt < 2; ++attempt) {
        const std::size_t significant = Significant(entry.first, fill_);
        const std::size_t trailing = key_length_ - significant;
        std::size_t duplicate = 0;
        if (previous != nullptr && count > 0) {
          const std::size_t limit =
              std::min(significant, Significant(previous->first, fill_));
          while (duplicate < limit && previous->first[duplicate] == entry.first[duplicate]) {
            ++duplicate;
          }
        }
        const std::size_t fresh = significant - duplicate;
        if (entry_bytes_ + fresh > free) {
          // The leaf is full: the entry opens the next one.
          Node& full = leaves->back();
          PutLe16(full.bytes.data() + 2, static_cast<std::uint16_t>(count));
          start();
          count = 0;
          keys_at = kNode;
          free = kLeafRoom;
          continue;
        }
        Node& node = leaves->back();
        std::uint64_t value = entry.second | (std::uint64_t{duplicate} << record_bits_) |
                              (std::uint64_t{trailing} << (record_bits_ + duplicate_bits_));
        for (unsigned b = 0; b < entry_bytes_; ++b) {
          node.bytes[kLeafEntries + count * entry_bytes_ + b] =
              static_cast<std::uint8_t>(value >> (8 * b));
        }
        keys_at -= fresh;
        std::memcpy(node.bytes.data() + keys_at, entry.first.data() + duplicate, fresh);
        free -= entry_bytes_ + fresh;
        PutLe16(node.bytes.data() + 12, static_cast<std::uint16_t>(free));
        ++count;
        node.last = entry;
        previous = &entry;
        break;
      }
    }
    PutLe16(leaves->back().bytes.data() + 2, static_cast<std::uint16_t>(count));
    return Status::Ok();
  }

  void Interior(const std::vector<Node>& children, std::vector<Node>* parents) {
    const std::size_t item = key_length_ + 8;
    const std::size_t per_node = kInteriorRoom / item;
    for (std::size_t i = 0; i < children.size(); i += per_node) {
      parents->emplace_back();
      Node& node = parents->back();
      const std::size_t n = std::min(per_node, children.size() - i);
      PutLe16(node.bytes.data() + 2, static_cast<std::uint16_t>(n));
      for (std::size_t k = 0; k < n; ++k) {
        const Node& child = children[i + k];
        std::uint8_t* at = node.bytes.data() + 12 + k * item;
        std::memcpy(at, child.last.first.data(), key_length_);
        PutBe32(at + key_length_, child.last.second);
        // The child's offset is known once the level below is placed.
        pending_.push_back({static_cast<std::size_t>(&node - parents->data()), k, i + k});
      }
      node.last = children[i + n - 1].last;
    }
    pending_parents_ = parents;
  }

  // Gives the nodes of a level their offsets, links them as siblings and
  // writes them; fills the child offsets of the level above.
  void Place(std::vector<Node>* level) {
    for (Node& node : *level) {
      node.offset = static_cast<std::uint32_t>(file_->size());
      file_->resize(file_->size() + kNode);
    }
    for (std::size_t i = 0; i < level->size(); ++i) {
      Node& node = (*level)[i];
      PutLe32(node.bytes.data() + 4, i == 0 ? kNoNode : (*level)[i - 1].offset);
      PutLe32(node.bytes.data() + 8, i + 1 == level->size() ? kNoNode : (*level)[i + 1].offset);
      std::memcpy(file_->data() + node.offset, node.bytes.data(), kNode);
    }
    if (pending_parents_ != nullptr) {
      for (const Pending& p : pending_) {
        Node& parent = (*pending_parents_)[p.parent];
        PutBe32(parent.bytes.data() + 12 + p.slot * (key_length_ + 8) + key_length_ + 4,
                (*level)[p.child].offset);
      }
      pending_.clear();
      pending_parents_ = nullptr;
    }
  }

  struct Pending {
    std::size_t parent, slot, child;
  };

  std::size_t key_length_;
  std::uint8_t fill_;
  std::vector<std::uint8_t>* file_;
  unsigned duplicate_bits_ = 0, record_bits_ = 0, entry_bytes_ = 0;
  std::vector<Pending> pending_;
  std::vector<Node>* pending_parents_ = nullptr;
};


// Moves the offsets of a tag's nodes, built from 0, to `base`.
void Shift(std::vector<std::uint8_t>* bytes, std::size_t key_length, std::uint32_t base) {
  PutLe32(bytes->data(), GetLe32(bytes->data()) + base);
  for (std::size_t at = kCompactHeaderSize; at < bytes->size(); at += kNode) {
    std::uint8_t* node = bytes->data() + at;
    for (const std::size_t field : {std::size_t{4}, std::size_t{8}}) {
      const std::uint32_t v = GetLe32(node + field);
      if (v != kNoNode) PutLe32(node + field, v + base);
    }
    if (GetLe16(node) & kAttrLeaf) continue;
    const std::size_t item = key_length + 8;
    for (std::size_t k = 0; k < GetLe16(node + 2); ++k) {
      std::uint8_t* child = node + 12 + k * item + key_length + 4;
      PutBe32(child, GetBe32(child) + base);
    }
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> BuildCdx(const std::vector<std::uint8_t>& file_header,
                                           const std::vector<std::string>& names,
                                           const std::vector<TagEntries>& tags,
                                           std::uint32_t highest_record) {
  if (file_header.size() != kCompactHeaderSize || names.size() != tags.size()) {
    return Status::Error(kInvalidParameter, "a .CDX needs its header and a name per tag");
  }
  // Each tag: its header, then its nodes, with offsets from the header.
  std::vector<std::vector<std::uint8_t>> tag_bytes;
  for (const TagEntries& tag : tags) {
    if (tag.header.size() != kCompactHeaderSize) {
      return Status::Error(kInvalidParameter, "a tag header of " +
                                                  std::to_string(tag.header.size()) + " bytes");
    }
    std::vector<std::uint8_t> bytes(kCompactHeaderSize, 0);
    TreeBuilder builder(tag.key_length, tag.trailing_fill, std::max<std::uint32_t>(highest_record, 1),
                        &bytes);
    TS_ASSIGN_OR_RETURN(const std::uint32_t root, builder.Build(tag.entries));
    std::memcpy(bytes.data(), tag.header.data(), kCompactHeaderSize);
    PutLe32(bytes.data(), root);
    PutLe32(bytes.data() + 4, 0);
    std::fill(bytes.begin() + 16, bytes.begin() + 36, 0);  // statistics
    tag_bytes.push_back(std::move(bytes));
  }
  // The directory comes first, and its size and the tags' offsets decide
  // each other: settle them by trying.
  const std::size_t name_length = GetLe16(file_header.data() + 12);
  std::size_t directory_size = kNode;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<std::uint32_t> header_at;
    std::uint32_t next = static_cast<std::uint32_t>(kCompactHeaderSize + directory_size);
    for (const auto& bytes : tag_bytes) {
      header_at.push_back(next);
      next += static_cast<std::uint32_t>(bytes.size());
    }
    std::vector<Entry> directory;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string key = names[i].substr(0, name_length);
      key.resize(name_length, '\0');
      directory.emplace_back(key, header_at[i]);
    }
    std::sort(directory.begin(), directory.end());
    std::vector<std::uint8_t> file(kCompactHeaderSize, 0);
    TreeBuilder builder(name_length, 0, header_at.empty() ? 1 : header_at.back(), &file);
    TS_ASSIGN_OR_RETURN(const std::uint32_t root, builder.Build(directory));
    if (file.size() != kCompactHeaderSize + directory_size) {
      directory_size = file.size() - kCompactHeaderSize;
      continue;
    }
    std::memcpy(file.data(), file_header.data(), kCompactHeaderSize);
    PutLe32(file.data(), root);
    PutLe32(file.data() + 4, 0);
    PutLe32(file.data() + 8, GetLe32(file_header.data() + 8) + 1);
    for (std::size_t i = 0; i < tag_bytes.size(); ++i) {
      Shift(&tag_bytes[i], tags[i].key_length, header_at[i]);
      file.insert(file.end(), tag_bytes[i].begin(), tag_bytes[i].end());
    }
    return file;
  }
  return Status::Error(kInvalidParameter, "the directory of tags found no size");
}

}  // namespace engine::xbase
