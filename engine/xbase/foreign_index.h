// What the indexes of FoxPro say of their keys: the key and FOR
// expressions in the headers of its .IDX and .CDX. Only the headers (and a
// .CDX's directory of tags) are read; the entries are not. Clipper's .NTX,
// which the engine rebuilds, is ntx.h's. docs/formats/foreign-indexes.md
// has the byte layouts.
//
// .IDX (FoxPro), header of 512 bytes (compact: 1024):
//        0    4 offset of the root node
//       12    2 key length
//       14    1 options: 0x01 unique, 0x08 FOR clause, 0x20 compact, 0x40 compound
//   old layout:   16 key expression (220 bytes), 236 FOR expression (220 bytes)
//   compact:     512 the key expression, zero-terminated, then the FOR expression
//
// .CDX (FoxPro compound index): a compact index header at 0 whose keys are
// the tag names, each entry's record number the offset of the tag's own
// compact header (layout as the compact .IDX). Nodes of 512 bytes:
//        0    2 attributes: 0x01 root, 0x02 leaf
//        2    2 keys in the node
//        4    4 left sibling (-1: none)
//        8    4 right sibling (-1: none)
//   interior: from 12, per key: the key, the record number (4 bytes,
//             big-endian) and the child node's offset (4 bytes, big-endian)
//   leaf:    12 free bytes (2), 14 record number mask (4), 18 duplicate
//            count mask, 19 trailing count mask, 20/21/22 the bits of each,
//            23 bytes per entry; from 24 the entries, each one number
//            (little-endian) holding record, duplicate and trailing counts;
//            the keys' new bytes stacked from the node's end downwards.
#pragma once

#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine::xbase {

struct ForeignIndex {
  std::string dialect;  // "FoxPro"
  struct Key {
    std::string tag;         // the .CDX tag's name; "" for a single index
    std::string expression;
    std::string filter;      // "" when none
  };
  std::vector<Key> keys;
};

// Each reads the header of `file` (named `path` in failures). A header that
// cannot be one of its kind is kCorruptIndex naming the file, the offset and
// what is wrong.
Result<ForeignIndex> ReadIdxHeader(File& file, const std::string& path);
Result<ForeignIndex> ReadCdxHeader(File& file, const std::string& path);

}  // namespace engine::xbase
