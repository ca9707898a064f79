// Byte layout of the dBASE index files: the production .MDX (many tags) and
// the single-index .NDX. Shared by their readers and writers; the pages
// docs/formats/mdx.md and docs/formats/ndx.md describe the formats and what
// real files do. All integers are little-endian.
//
// .MDX. Node numbers count 512-byte pages; a node (a "block") is the file's
// block size, a multiple of 512 (1024 in most files).
//
// File header, at offset 0 (2048 bytes with the tag table):
//   OFFSET SIZE DESCRIPTION
//        0    1 version (2)
//        1    3 creation date: year - 1900, month, day
//        4   16 table name without extension, zero-padded
//       20    2 block size in 512-byte pages
//       22    2 block size in bytes
//       24    1 production index flag
//       25    1 entries in the tag table (48)
//       26    1 length of a tag table entry (32)
//       28    2 tags in use
//       32    4 pages in the file
//       36    4 first page of the free list (0: none)
//       40    4 pages available in the free list
//       44    3 date of last update: year - 1900, month, day
//      544  32n tag table, one entry per tag in use
//
// Tag table entry:
//        0    4 page of the tag's header
//        4   11 tag name, zero-padded
//       15    1 key format (0x10 in files written by dBASE-compatible programs)
//       16    3 left, right and parent threads of the name tree (1-based entries)
//       20    1 key type 'C', 'N', 'D'
//
// Tag header, one node at its page (1024 bytes are used whatever the block size):
//        0    4 page of the root node
//        4    4 pages in the tag's tree
//        8    1 key format: 0x08 descending, 0x40 unique (0x10 always set)
//        9    1 key type 'C', 'N', 'D'
//       12    2 key length
//       14    2 most keys in a node
//       18    2 length of a node entry: 4 + key length, rounded up to 4
//       23    1 unique flag
//       24  220 key expression, zero-terminated
//      245    1 1 when the tag has a FOR clause
//      248    4 page of the first leaf (0 in some files)
//      252    4 page of the last leaf (0 in some files)
//      762  262 FOR expression, zero-terminated
//
// Node:
//        0    4 number of keys n
//        4    4 (builder's scratch; readers ignore it)
//        8      n entries: 4-byte record number (leaf) or child page
//               (interior), then the key. An interior node has one more
//               child page after its last key; in a leaf those 4 bytes are 0.
// An interior key is the last key of the subtree to its left.
// Keys: character keys blank-padded; numeric keys 12-byte BCD (see
// index_keys.h); date keys the Julian day as an 8-byte double.
//
// .NDX. Nodes are 512-byte pages numbered from the file start.
// Header, page 0:
//        0    4 page of the root node
//        4    4 pages in the file
//       12    2 key length
//       14    2 most keys in a node
//       16    2 key type: 0 character, 1 numeric or date (8-byte double)
//       18    2 length of a node entry: 8 + key length, rounded up to 4
//       23    1 unique flag
//       24      key expression, zero-terminated (the rest of the page is
//               whatever the writing program left there)
// Node:
//        0    4 number of keys n
//        4      n entries: child page (0 in a leaf), record number (0 in an
//               interior node), key. An interior node has one more child
//               page after its last key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine::dbase {

inline constexpr std::size_t kIndexPageSize = 512;

// .MDX file header.
inline constexpr std::size_t kMdxHeaderSize = 2048;
inline constexpr std::size_t kMdxVersionOffset = 0;
inline constexpr std::size_t kMdxBlockPagesOffset = 20;
inline constexpr std::size_t kMdxBlockBytesOffset = 22;
inline constexpr std::size_t kMdxTagEntryCountOffset = 25;
inline constexpr std::size_t kMdxTagEntryLengthOffset = 26;
inline constexpr std::size_t kMdxTagsInUseOffset = 28;
inline constexpr std::size_t kMdxPageCountOffset = 32;
inline constexpr std::size_t kMdxFreeListOffset = 36;
inline constexpr std::size_t kMdxFreeCountOffset = 40;
inline constexpr std::size_t kMdxUpdateDateOffset = 44;
inline constexpr std::size_t kMdxTagTableOffset = 544;
inline constexpr std::size_t kMdxTagEntryMinLength = 21;
inline constexpr std::size_t kMdxMaxTags = (kMdxHeaderSize - kMdxTagTableOffset) / 32;

// .MDX tag table entry.
inline constexpr std::size_t kMdxEntryHeaderPageOffset = 0;
inline constexpr std::size_t kMdxEntryNameOffset = 4;
inline constexpr std::size_t kMdxEntryNameSize = 11;
inline constexpr std::size_t kMdxEntryKeyTypeOffset = 20;

// .MDX tag header.
inline constexpr std::size_t kMdxTagHeaderSize = 1024;
inline constexpr std::size_t kMdxTagRootOffset = 0;
inline constexpr std::size_t kMdxTagPagesOffset = 4;
inline constexpr std::size_t kMdxTagKeyFormatOffset = 8;
inline constexpr std::size_t kMdxTagKeyTypeOffset = 9;
inline constexpr std::size_t kMdxTagKeyLengthOffset = 12;
inline constexpr std::size_t kMdxTagMaxKeysOffset = 14;
inline constexpr std::size_t kMdxTagItemLengthOffset = 18;
inline constexpr std::size_t kMdxTagUniqueOffset = 23;
inline constexpr std::size_t kMdxTagExpressionOffset = 24;
inline constexpr std::size_t kMdxTagExpressionSize = 220;
inline constexpr std::size_t kMdxTagHasFilterOffset = 245;
inline constexpr std::size_t kMdxTagFirstLeafOffset = 248;
inline constexpr std::size_t kMdxTagLastLeafOffset = 252;
inline constexpr std::size_t kMdxTagFilterOffset = 762;
inline constexpr std::size_t kMdxTagFilterSize = kMdxTagHeaderSize - kMdxTagFilterOffset;

inline constexpr std::uint8_t kMdxKeyFormatDescending = 0x08;
inline constexpr std::uint8_t kMdxKeyFormatUnique = 0x40;

// .MDX node.
inline constexpr std::size_t kMdxNodeHeaderSize = 8;
inline constexpr std::size_t kMdxNumericKeySize = 12;
inline constexpr std::size_t kMdxDateKeySize = 8;

// .NDX header and node.
inline constexpr std::size_t kNdxRootOffset = 0;
inline constexpr std::size_t kNdxPageCountOffset = 4;
inline constexpr std::size_t kNdxKeyLengthOffset = 12;
inline constexpr std::size_t kNdxMaxKeysOffset = 14;
inline constexpr std::size_t kNdxKeyTypeOffset = 16;
inline constexpr std::size_t kNdxItemLengthOffset = 18;
inline constexpr std::size_t kNdxUniqueOffset = 23;
inline constexpr std::size_t kNdxExpressionOffset = 24;
inline constexpr std::size_t kNdxNodeHeaderSize = 4;
inline constexpr std::size_t kNdxNumericKeySize = 8;

// The highest page number an index file can hold (page numbers and page
// counts are 32-bit).
inline constexpr std::uint64_t kMaxIndexPage = 0xFFFFFFFF;

// Character keys longer than this are refused as corrupt.
inline constexpr std::size_t kMaxCharacterKeyLength = 240;
// Index trees deeper than this are refused as corrupt (a walk never recurses further).
inline constexpr int kMaxTreeDepth = 24;

}  // namespace engine::dbase
