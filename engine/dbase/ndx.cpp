// Reads and writes .NDX files; the byte table is in mdx_format.h.
#include "engine/dbase/ndx.h"

#include "engine/base/byte_order.h"
#include "engine/dbase/mdx_format.h"

namespace engine::dbase {

// Only the last dot counts, so A.B.NDX is shown as A.B, and a name without a dot is kept whole.
std::string NdxFile::Describe() const {
  std::string name = BaseName(path);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  std::string text = name + ": " + expression;
  if (format.unique) text += " UNIQUE";
  return text;
}

// Loads page 0 once and takes every field from that copy, which stays in ndx.header so that
// WriteNdx can reproduce it. The nodes themselves are not read here.
Result<NdxFile> ReadNdx(File& file, const std::string& path) {
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, file.Size());
  if (size < kIndexPageSize) {
    return Status::Corrupt(kCorruptIndex, path, size,
                           "file of " + std::to_string(size) + " bytes is shorter than the header");
  }
  NdxFile ndx;
  ndx.path = path;
  ndx.header.resize(kIndexPageSize);
  TS_RETURN_IF_ERROR(ReadExactly(file, 0, ndx.header.data(), kIndexPageSize, "index header"));
  const std::uint8_t* h = ndx.header.data();
  ndx.root_page = GetLe32(h + kNdxRootOffset);
  const std::uint16_t key_type = GetLe16(h + kNdxKeyTypeOffset);
  if (key_type > 1) {
    return Status::Corrupt(kCorruptIndex, path, kNdxKeyTypeOffset,
                           "unknown key type " + std::to_string(key_type));
  }
  ndx.format.file_kind = IndexFileKind::kNdx;
  // Key type 1 covers numbers and dates alike, so a date index is also reported as N.
  ndx.format.type = key_type == 0 ? 'C' : 'N';
  ndx.format.length = GetLe16(h + kNdxKeyLengthOffset);
  ndx.format.unique = h[kNdxUniqueOffset] != 0;
  ndx.layout.kind = IndexFileKind::kNdx;
  ndx.layout.node_bytes = kIndexPageSize;
  ndx.layout.key_length = ndx.format.length;
  ndx.layout.max_keys = GetLe16(h + kNdxMaxKeysOffset);
  ndx.layout.item_length = GetLe16(h + kNdxItemLengthOffset);
  TS_RETURN_IF_ERROR(ndx.layout.Validate(path, kNdxKeyLengthOffset));
  std::size_t n = 0;
  // The expression may use the 488 bytes up to the end of the page; the bound stops the scan when
  // no zero follows.
  const std::size_t room = kIndexPageSize - kNdxExpressionOffset;
  while (n < room && h[kNdxExpressionOffset + n] != 0) ++n;
  ndx.expression.assign(reinterpret_cast<const char*>(h + kNdxExpressionOffset), n);
  while (!ndx.expression.empty() && ndx.expression.back() == ' ') ndx.expression.pop_back();
  // Tested after the blanks are stripped, so an expression of blanks alone is refused too.
  if (ndx.expression.empty()) {
    return Status::Corrupt(kCorruptIndex, path, kNdxExpressionOffset, "no key expression");
  }
  return ndx;
}

// Builds the tree first, from page 1 because page 0 is the header, then writes the header once the
// root is known. Copying the whole original page preserves the key description and the bytes after
// the expression.
Status WriteNdx(File& out, const NdxFile& original, KeySource& keys) {
  TS_ASSIGN_OR_RETURN(const TreeShape shape, WriteTree(out, original.layout, keys, 1));
  std::vector<std::uint8_t> header = original.header;
  PutLe32(header.data() + kNdxRootOffset, shape.root_page);
  // The count includes the header page: a tree of 5 pages gives 6, and the file is cut to 6 * 512
  // = 3072 bytes.
  PutLe32(header.data() + kNdxPageCountOffset, shape.pages + 1);
  TS_RETURN_IF_ERROR(out.WriteAt(0, header.data(), header.size()));
  return out.Truncate(std::uint64_t{shape.pages + 1} * kIndexPageSize);
}

}  // namespace engine::dbase
