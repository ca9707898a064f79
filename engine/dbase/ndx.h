// The single index (.NDX): reading its header, and writing a rebuilt file
// that keeps the header page of the original except the root and page
// count. Byte layout: mdx_format.h and docs/formats/ndx.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/dbase/index_keys.h"
#include "engine/dbase/index_tree.h"
#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine::dbase {

struct NdxFile {
  std::string path;
  std::string expression;
  KeyFormat format;
  TreeLayout layout;
  std::uint32_t root_page = 0;
  std::vector<std::uint8_t> header;  // page 0 as read (kIndexPageSize bytes)

  // "NAME: expression [UNIQUE]", NAME the file name without extension.
  std::string Describe() const;
};

// Reads and checks the header page: kCorruptIndex naming the file, the
// offset and what is wrong.
Result<NdxFile> ReadNdx(File& file, const std::string& path);

// Writes a rebuilt .NDX into `out` (an empty file): the original's header
// page, then the tree of `keys`. REQUIRES: keys sorted for original.format.
Status WriteNdx(File& out, const NdxFile& original, KeySource& keys);

}  // namespace engine::dbase
