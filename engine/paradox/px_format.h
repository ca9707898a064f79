// Byte layout of the Paradox index files: the primary index .PX, the
// secondary index data files .Xnn/.XGn and their trees .Ynn/.YGn.
// docs/formats/paradox-px.md and docs/formats/paradox-secondary.md describe
// them in full, with what the real files show.
//
// Every file of the family starts with the fixed header of db_header.h and
// holds blocks chained like the .DB's data blocks. The fields below are the
// ones the index files add or that a pack and a rebuild rewrite:
//
//   OFFSET SIZE DESCRIPTION
//     0x14    1 modified flags: a rebuild is required when nonzero
//     0x15    1 .Xnn: number of the indexed field (0 in other files)
//     0x1E    2 .PX/.Ynn: block number of the index root
//     0x20    1 .PX/.Ynn: number of index levels (0 when empty)
//     0x2A    1 modified flags: a rebuild is required when nonzero
//     0x4D    2 first free block (0: none)
//     0x4F    1 index update required
//     0x55    1 .Xnn of 7.x tables: 0x01 ascending, 0x11 descending
//
// .PX and .Ynn headers: the field list (type, size per key field) starts
// at 0x58 whatever the version, then a 4-byte name pointer and the file's
// name (79 bytes; 261 in 7.x files). No field names follow.
//
// Index entry (.PX, .Ynn), in every block of every level:
//   key fields       as in the data records
//   2 bytes          block: a .DB (.Xnn) block on level 1, an index block above
//   2 bytes          records under the entry (level 1: in that data block)
//   2 bytes          zero
// The three numbers are big-endian with the top bit flipped, like a short
// integer field.
//
// .Xnn record of a keyed table: the indexed fields, the primary key fields,
// then the hint: a short field holding the .DB block of the record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::paradox {

inline constexpr std::size_t kModifiedFlags1Offset = 0x14;
inline constexpr std::size_t kIndexFieldNumberOffset = 0x15;
inline constexpr std::size_t kIndexRootOffset = 0x1E;
inline constexpr std::size_t kIndexLevelsOffset = 0x20;
inline constexpr std::size_t kModifiedFlags2Offset = 0x2A;
inline constexpr std::size_t kFirstFreeBlockOffset = 0x4D;
inline constexpr std::size_t kIndexUpdateRequiredOffset = 0x4F;
inline constexpr std::size_t kIndexDirectionOffset = 0x55;

// Where the field list of a .PX or .Ynn header starts.
inline constexpr std::size_t kIndexFieldListOffset = 0x58;

inline constexpr std::uint8_t kFileTypeSecondary = 3;           // .Xnn, not maintained
inline constexpr std::uint8_t kFileTypeSecondaryTree = 4;       // .Ynn
inline constexpr std::uint8_t kFileTypeSecondaryMaintained = 5; // .Xnn
inline constexpr std::uint8_t kFileTypeComposite = 6;           // .XGn, not maintained
inline constexpr std::uint8_t kFileTypeCompositeTree = 7;       // .YGn
inline constexpr std::uint8_t kFileTypeCompositeMaintained = 8; // .XGn

// Index entries end in block, count and a zero word.
inline constexpr std::size_t kIndexEntryTailSize = 6;

// Headers come in whole units of this size in every file we have seen
// (2048 with 1 to 4 KB blocks, 4096 in 7.x tables with 16 KB blocks).
inline constexpr std::uint32_t kHeaderUnit = 2048;

// Block numbers in a file are 16-bit; block 0 means "none".
inline constexpr std::uint32_t kMaxBlocks = 0xFFFF;

// The direction byte of 7.x secondary indexes.
inline constexpr std::uint8_t kDirectionDescendingBit = 0x10;
// In the field number list of an .Xnn header: the field sorts descending.
inline constexpr std::uint16_t kFieldNumberDescendingBit = 0x8000;

// A 16-bit number inside index entries and hint fields.
inline std::uint16_t GetIndexNumber(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(((p[0] << 8) | p[1]) ^ 0x8000);
}

inline void PutIndexNumber(std::uint8_t* p, std::uint16_t v) {
  const auto stored = static_cast<std::uint16_t>(v ^ 0x8000);
  p[0] = static_cast<std::uint8_t>(stored >> 8);
  p[1] = static_cast<std::uint8_t>(stored);
}

}  // namespace engine::paradox
