// The production index (.MDX): reading its header and tag definitions, and
// writing a rebuilt file that keeps every header field of the original
// except those the rebuild changes. Byte layout: mdx_format.h and
// docs/formats/mdx.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "engine/dbase/index_keys.h"
#include "engine/dbase/index_tree.h"
#include "engine/base/env.h"
#include "engine/base/status.h"

namespace engine::dbase {

struct MdxTag {
  std::string name;
  std::size_t entry_offset = 0;        // of its tag table entry
  std::uint32_t header_page = 0;
  std::string expression;
  std::string filter;                  // empty: no FOR clause
  KeyFormat format;
  TreeLayout layout;
  std::uint32_t root_page = 0;
  std::vector<std::uint8_t> header;    // the tag header as read (kMdxTagHeaderSize)

  // "NAME: expression [FOR filter] [DESCENDING] [UNIQUE]".
  std::string Describe() const;
};

struct MdxFile {
  std::string path;
  std::uint32_t block_bytes = 0;
  std::vector<std::uint8_t> header;    // the file header and tag table (kMdxHeaderSize)
  std::vector<MdxTag> tags;            // in tag table order
};

// Reads the header, the tag table and every tag header. Every length,
// count and page is checked against the file: a fault is kCorruptIndex
// naming the file, the offset and what is wrong.
Result<MdxFile> ReadMdx(File& file, const std::string& path);

// Writes a rebuilt .MDX into `out` (an empty file): the original's header
// and tag headers, then each tag's tree, tag by tag in table order.
class MdxWriter {
 public:
  MdxWriter(File& out, const MdxFile& original);

  // Writes the next tag's header and tree. REQUIRES: called once per tag,
  // in order, with keys sorted for that tag's format.
  Status AddTag(KeySource& keys);

  // Writes the file header: page count, empty free list, `today` as the
  // date of last update. REQUIRES: AddTag called for every tag.
  Status Finish(const std::tm& today);

 private:
  File& out_;
  const MdxFile& original_;
  std::vector<std::uint8_t> header_;
  std::size_t next_tag_ = 0;
  std::uint32_t next_page_ = 0;
  std::uint32_t pages_per_block_ = 0;
};

}  // namespace engine::dbase
