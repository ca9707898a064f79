// FoxPro's compact indexes: the single .IDX and the compound .CDX, whose
// tags are compact indexes of their own. Reads the headers and walks the
// entries; docs/formats/cdx.md has the byte layout.
//
// Compact index header (1024 bytes, at 0 in an .IDX, at each tag's offset
// in a .CDX):
//        0    4 offset of the root node
//        4    4 offset of the first free node (-1 or 0: none)
//        8    4 the file's length when the header was written (a .CDX's
//               directory) or 0
//       12    2 key length
//       14    1 options: 0x01 unique, 0x04 candidate, 0x08 FOR clause,
//               0x20 compact, 0x40 compound
//       15    1 signature
//      494    8 collation name (zeros: MACHINE)
//      502    2 1 when descending
//      506    2 length of the FOR expression in the pool (with its zero)
//      510    2 length of the key expression in the pool (with its zero)
//      512  512 the pool: key expression, zero, FOR expression, zero
//
// Nodes are 512 bytes. Integers in the header and in a node's first 24
// bytes are little-endian; record numbers and child offsets in interior
// nodes are big-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine::xbase {

inline constexpr std::size_t kCompactHeaderSize = 1024;
inline constexpr std::size_t kOldIdxHeaderSize = 512;
inline constexpr std::size_t kCompactNodeSize = 512;

inline constexpr std::uint8_t kCompactOptionUnique = 0x01;
inline constexpr std::uint8_t kCompactOptionCandidate = 0x04;
inline constexpr std::uint8_t kCompactOptionFor = 0x08;
inline constexpr std::uint8_t kCompactOptionCompact = 0x20;
inline constexpr std::uint8_t kCompactOptionCompound = 0x40;

struct CompactTag {
  std::string name;  // "" for an .IDX
  // FoxBASE's old .IDX: a 512-byte header, nodes of whole keys (idx.md).
  bool uncompressed = false;
  std::uint32_t header_offset = 0;
  std::uint32_t root = 0;
  std::uint32_t free_list = 0;
  std::uint16_t key_length = 0;
  std::uint8_t options = 0;
  std::uint8_t signature = 0;
  bool descending = false;
  std::string collation;  // "" for MACHINE
  std::string expression;
  std::string filter;     // "" when none
};

struct CompactIndex {
  bool compound = false;
  // False for the old, uncompressed .IDX (512-byte header: key expression
  // at 16, FOR expression at 236, 220 bytes each; docs/formats/idx.md).
  bool compact = true;
  CompactTag directory;          // a .CDX's directory of tags: its keys are the tag names
  std::vector<CompactTag> tags;  // in the directory's order; one for an .IDX
};

// Reads the headers of an .IDX (`compound` false) or a .CDX, and a .CDX's
// directory. kCorruptIndex naming the file, the offset and the fault
// for a header that cannot be one.
Result<CompactIndex> ReadCompactIndex(File& file, const std::string& path, bool compound);

// Hands each entry of the tag to `visit`, in the order of its leaves: the
// key (key_length bytes, the trailing bytes that a compact leaf leaves out
// filled with `trailing_fill`) and the record number. Every node is checked
// against the file. An old .IDX's nodes are walked as its layout says.
Status WalkCompactTag(File& file, const std::string& path, const CompactTag& tag,
                      std::uint8_t trailing_fill,
                      const std::function<Status(const std::string& key, std::uint32_t record)>& visit);

// Where a walk of the tag (as WalkCompactTag) first finds an entry before
// the one ahead of it in byte order, equal keys ordered by record number.
struct OrderBreak {
  std::uint64_t entry = 0;  // counted from 1
  std::uint32_t record = 0;
};
// The first such entry, or nullopt when the tag is in byte order; the walk's
// faults as WalkCompactTag gives them.
Result<std::optional<OrderBreak>> FindOrderBreak(File& file, const std::string& path,
                                                 const CompactTag& tag, std::uint8_t trailing_fill);

}  // namespace engine::xbase
