// Clipper's single index (.NTX): reading its header, walking its tree, and
// writing a rebuilt file in the original's own page layout. Byte layout:
// docs/formats/foreign-indexes.md.
//
// Header page (1024 bytes, little-endian):
//   OFFSET SIZE DESCRIPTION
//        0    2 signature (6; 3 in older files)
//        2    2 version of the writer
//        4    4 offset of the root page
//        8    4 offset of the first free page (0: none)
//       12    2 item length: 8 + key length
//       14    2 key length
//       16    2 decimals of a numeric key
//       18    2 most keys in a page
//       20    2 half that
//       22  256 key expression, zero-terminated
//      278    1 unique flag
//      280    1 descending flag
//      282  256 FOR expression, zero-terminated (later writers; zeros in others)
//
// Pages (1024 bytes each, at offsets that are multiples of 1024):
//        0    2 keys in the page, n
//        2  2(m+1) the offset of each item in the page, m the most keys
//         ...   items: the left child page's offset (4; 0 in a leaf), the
//               record number (4), the key. Item n holds only the child
//               right of the last key.
// It is a B-tree whose interior keys are entries too: a page's entries in
// order are child 0, key 0, child 1, key 1, ..., key n-1, child n.
//
// Keys are strings compared bytewise: character values blank-padded, dates
// as YYYYMMDD, numbers as their digits zero-padded to the key length with
// the header's decimals, each byte of a negative number's digits taken from
// 92 ('0' becomes ',', '9' becomes '#'), so that the strings sort as the
// numbers do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/dbase/index_keys.h"
#include "engine/dbase/index_tree.h"

namespace engine::dbase {

inline constexpr std::size_t kNtxPageSize = 1024;

struct NtxFile {
  std::string path;
  std::string expression;
  std::string filter;                 // empty: no FOR clause
  KeyFormat format;                   // kNtx, 'C', the key length and decimals
  TreeLayout layout;
  std::uint32_t root_page = 0;        // the root's offset / kNtxPageSize
  std::vector<std::uint8_t> header;   // page 0 as read

  // "NAME: expression [FOR filter] [DESCENDING] [UNIQUE]".
  std::string Describe() const;
};

// Reads and checks the header page: kCorruptIndex naming the file, the
// offset and what is wrong.
Result<NtxFile> ReadNtx(File& file, const std::string& path);

// Walks the tree from the root in key order, handing each entry to
// `visitor`. A page outside the file, a page reached twice, an item
// offset outside its page, a key count above the header's, or a tree
// deeper than kMaxTreeDepth is kCorruptIndex naming the file and the
// page's offset.
Status WalkNtxTree(File& in, const std::string& path, const TreeLayout& layout,
                   std::uint32_t root_page, TreeVisitor& visitor);

// Writes a rebuilt .NTX into `out` (an empty file): the original's header
// page with the new root and no free page, then the tree of `keys`, every
// page but the root at least half full. REQUIRES: keys sorted for
// original.format.
Status WriteNtx(File& out, const NtxFile& original, KeySource& keys);

// The key of a number in an .NTX of `length` bytes with `decimals`.
std::string NtxNumberKey(double value, std::size_t length, std::size_t decimals);

}  // namespace engine::dbase
