// Writes FoxPro's compact indexes: a .CDX with every tag rebuilt from its
// entries, in the layout FoxPro writes (docs/formats/cdx.md): the file
// header at 0, the directory of tags at 1024, then each tag's header and
// its nodes. Leaves pack their entries as FoxPro's do: bit widths from the
// key length and the highest record number, duplicate counts that stop at
// the previous key's trailing pad, and interior items that carry the last
// entry of their child.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/status.h"
#include "engine/xbase/compact_index.h"

namespace engine::xbase {

struct TagEntries {
  // The tag's own header (kCompactHeaderSize bytes, as read): kept but for
  // the root, the free list and the statistics.
  std::vector<std::uint8_t> header;
  std::uint16_t key_length = 0;
  std::uint8_t trailing_fill = ' ';
  // Sorted by key bytes, then record number.
  std::vector<std::pair<std::string, std::uint32_t>> entries;
};

// The bytes of a .CDX whose file header is `file_header` (as read; kept but
// for the root, the free list and the change counter, which goes up by one)
// and whose tags, in this order, are `tags` named `names` (in the
// directory, sorted by name). `highest_record` sizes the leaves' record
// numbers.
Result<std::vector<std::uint8_t>> BuildCdx(const std::vector<std::uint8_t>& file_header,
                                           const std::vector<std::string>& names,
                                           const std::vector<TagEntries>& tags,
                                           std::uint32_t highest_record);

}  // namespace engine::xbase
