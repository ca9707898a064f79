// Reads and writes .MDX files; the byte table is in mdx_format.h.
#include "engine/dbase/mdx.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/dbase/mdx_format.h"

namespace engine::dbase {
namespace {

// A zero-terminated string of at most `size` bytes, trailing blanks removed.
std::string CString(const std::uint8_t* p, std::size_t size) {
  // The size bound ends the scan when a field is full and has no terminator; a field of blanks
  // comes back empty.
  std::size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  while (n > 0 && p[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Counts 512-byte pages, but in whole blocks: 2048 bytes take 4 pages with 1024-byte blocks, and 6
// pages (2 blocks of 3) with 1536-byte blocks. block_bytes must be a nonzero multiple of the page
// size, which ReadMdx ensures.
std::uint32_t RoundUpPages(std::size_t bytes, std::uint32_t block_bytes) {
  const std::size_t blocks = (bytes + block_bytes - 1) / block_bytes;
  return static_cast<std::uint32_t>(blocks * (block_bytes / kIndexPageSize));
}

}  // namespace

std::string MdxTag::Describe() const {
  std::string text = name + ": " + expression;
  if (!filter.empty()) text += " FOR " + filter;
  if (format.descending) text += " DESCENDING";
  if (format.unique) text += " UNIQUE";
  return text;
}

// Checks the file size, block size and tag table bounds before the reads and pointer arithmetic
// that rely on them, so the order of the tests matters. The first fault ends the read, and no
// partial MdxFile is returned.
Result<MdxFile> ReadMdx(File& file, const std::string& path) {
  TS_ASSIGN_OR_RETURN(const std::uint64_t size, file.Size());
  MdxFile mdx;
  mdx.path = path;
  if (size < kMdxHeaderSize) {
    return Status::Corrupt(kCorruptIndex, path, size,
                           "file of " + std::to_string(size) + " bytes is shorter than the header");
  }
  mdx.header.resize(kMdxHeaderSize);
  TS_RETURN_IF_ERROR(ReadExactly(file, 0, mdx.header.data(), kMdxHeaderSize, "index header"));
  const std::uint8_t* h = mdx.header.data();
  const std::uint16_t block_pages = GetLe16(h + kMdxBlockPagesOffset);
  mdx.block_bytes = GetLe16(h + kMdxBlockBytesOffset);
  // The two fields must agree, for example 2 pages and 1024 bytes. Refusing zero here also keeps
  // RoundUpPages from dividing by zero later.
  if (block_pages == 0 || mdx.block_bytes != block_pages * kIndexPageSize) {
    return Status::Corrupt(kCorruptIndex, path, kMdxBlockPagesOffset,
                           "block size of " + std::to_string(block_pages) + " pages but " +
                               std::to_string(mdx.block_bytes) + " bytes");
  }
  const std::size_t entry_length = h[kMdxTagEntryLengthOffset];
  const std::size_t tag_count = GetLe16(h + kMdxTagsInUseOffset);
  if (entry_length < kMdxTagEntryMinLength) {
    return Status::Corrupt(kCorruptIndex, path, kMdxTagEntryLengthOffset,
                           "tag table entry length " + std::to_string(entry_length));
  }
  // With 32-byte entries, 47 tags end exactly at 544 + 47 * 32 = 2048; a 48th would make the loop
  // read beyond the header buffer.
  if (kMdxTagTableOffset + tag_count * entry_length > kMdxHeaderSize) {
    return Status::Corrupt(kCorruptIndex, path, kMdxTagsInUseOffset,
                           std::to_string(tag_count) + " tags do not fit the tag table");
  }
  for (std::size_t t = 0; t < tag_count; ++t) {
    MdxTag tag;
    tag.entry_offset = kMdxTagTableOffset + t * entry_length;
    const std::uint8_t* entry = h + tag.entry_offset;
    tag.name = CString(entry + kMdxEntryNameOffset, kMdxEntryNameSize);
    tag.header_page = GetLe32(entry + kMdxEntryHeaderPageOffset);
    // Widened before multiplying, because a 32-bit page number times 512 can exceed 32 bits. Page
    // 0 is refused below since the file header lies there.
    const std::uint64_t header_offset = std::uint64_t{tag.header_page} * kIndexPageSize;
    if (tag.header_page == 0 || header_offset + kMdxTagHeaderSize > size) {
      return Status::Corrupt(kCorruptIndex, path, tag.entry_offset,
                             "tag " + tag.name + ": header page " +
                                 std::to_string(tag.header_page) + " outside the file");
    }
    tag.header.resize(kMdxTagHeaderSize);
    TS_RETURN_IF_ERROR(
        ReadExactly(file, header_offset, tag.header.data(), kMdxTagHeaderSize, "tag header"));
    const std::uint8_t* th = tag.header.data();
    tag.root_page = GetLe32(th + kMdxTagRootOffset);
    const std::uint8_t key_format = th[kMdxTagKeyFormatOffset];
    tag.format.file_kind = IndexFileKind::kMdx;
    tag.format.type = static_cast<char>(th[kMdxTagKeyTypeOffset]);
    // Type F is handled as N from here on; the raw byte in tag.header is untouched, so AddTag
    // writes F back.
    if (tag.format.type == 'F') tag.format.type = 'N';
    tag.format.length = GetLe16(th + kMdxTagKeyLengthOffset);
    tag.format.descending = (key_format & kMdxKeyFormatDescending) != 0;
    // Either the format bit or the separate flag byte is enough to make the tag unique.
    tag.format.unique =
        (key_format & kMdxKeyFormatUnique) != 0 || th[kMdxTagUniqueOffset] != 0;
    if (tag.format.type != 'C' && tag.format.type != 'N' && tag.format.type != 'D') {
      return Status::Corrupt(kCorruptIndex, path, header_offset + kMdxTagKeyTypeOffset,
                             "tag " + tag.name + ": unknown key type 0x" +
                                 std::to_string(th[kMdxTagKeyTypeOffset]));
    }
    tag.layout.kind = IndexFileKind::kMdx;
    tag.layout.node_bytes = mdx.block_bytes;
    tag.layout.key_length = tag.format.length;
    tag.layout.max_keys = GetLe16(th + kMdxTagMaxKeysOffset);
    tag.layout.item_length = GetLe16(th + kMdxTagItemLengthOffset);
    TS_RETURN_IF_ERROR(tag.layout.Validate(path, header_offset));
    tag.expression = CString(th + kMdxTagExpressionOffset, kMdxTagExpressionSize);
    if (tag.expression.empty()) {
      return Status::Corrupt(kCorruptIndex, path, header_offset + kMdxTagExpressionOffset,
                             "tag " + tag.name + " has no key expression");
    }
    // Without the flag the FOR area is not looked at, so bytes left there cannot turn into a
    // filter.
    if (th[kMdxTagHasFilterOffset] != 0) {
      tag.filter = CString(th + kMdxTagFilterOffset, kMdxTagFilterSize);
    }
    mdx.tags.push_back(std::move(tag));
  }
  return mdx;
}

// Keeps references to both arguments, which must outlive the writer, but patches its own copy of
// the header. The first tag starts after the header's blocks: at page 4 with 1024-byte blocks.
MdxWriter::MdxWriter(File& out, const MdxFile& original)
    : out_(out), original_(original), header_(original.header) {
  pages_per_block_ = original.block_bytes / kIndexPageSize;
  next_page_ = RoundUpPages(kMdxHeaderSize, original.block_bytes);
}

// Takes the next tag in table order, reserves room for its header, writes the tree behind it and
// only then the header, because the root and page count are known once WriteTree returns. The tag
// table entry is changed in memory and reaches the file in Finish. A call beyond the last tag
// makes at() throw.
Status MdxWriter::AddTag(KeySource& keys) {
  const MdxTag& tag = original_.tags.at(next_tag_++);
  const std::uint32_t header_page = next_page_;
  // Summed in 64 bits so that a page past the 32-bit limit is noticed before the cast narrows it.
  const std::uint64_t first_tree_page =
      std::uint64_t{header_page} + RoundUpPages(kMdxTagHeaderSize, original_.block_bytes);
  if (first_tree_page > kMaxIndexPage) {
    return Status::Error(kNotSupported, out_.Path() + ": tag " + tag.name +
                                            " would start past 32-bit page numbers");
  }
  const auto tree_page = static_cast<std::uint32_t>(first_tree_page);
  TS_ASSIGN_OR_RETURN(const TreeShape shape, WriteTree(out_, tag.layout, keys, tree_page));
  // With 1024-byte blocks the first header is at page 4 and its tree at page 6; a tree of 10 pages
  // puts the next tag's header at page 16.
  next_page_ = tree_page + shape.pages;

  // The buffer needs 1024 bytes for the copy even when a block is only 512; the resize below fits
  // it to the pages reserved.
  std::vector<std::uint8_t> th(std::max<std::size_t>(kMdxTagHeaderSize, original_.block_bytes), 0);
  std::memcpy(th.data(), tag.header.data(), kMdxTagHeaderSize);
  PutLe32(th.data() + kMdxTagRootOffset, shape.root_page);
  PutLe32(th.data() + kMdxTagPagesOffset, shape.pages);
  // Some writers keep the first and last leaf here, others leave zeros.
  if (GetLe32(tag.header.data() + kMdxTagFirstLeafOffset) != 0 ||
      GetLe32(tag.header.data() + kMdxTagLastLeafOffset) != 0) {
    PutLe32(th.data() + kMdxTagFirstLeafOffset, shape.first_leaf);
    PutLe32(th.data() + kMdxTagLastLeafOffset, shape.last_leaf);
  }
  th.resize(static_cast<std::size_t>(tree_page - header_page) * kIndexPageSize, 0);
  TS_RETURN_IF_ERROR(
      out_.WriteAt(std::uint64_t{header_page} * kIndexPageSize, th.data(), th.size()));
  PutLe32(header_.data() + tag.entry_offset + kMdxEntryHeaderPageOffset, header_page);
  return Status::Ok();
}

// Runs last because the page count and the tag header pages in header_ are complete only after the
// final AddTag.
Status MdxWriter::Finish(const std::tm& today) {
  PutLe32(header_.data() + kMdxPageCountOffset, next_page_);
  // The copied free list refers to pages of the original layout, which may hold tree nodes in the
  // new file, so it must not be carried over.
  PutLe32(header_.data() + kMdxFreeListOffset, 0);
  PutLe32(header_.data() + kMdxFreeCountOffset, 0);
  // tm_year already counts from 1900, so 2024 is stored as 124; tm_mon counts from 0, hence the
  // added 1.
  header_[kMdxUpdateDateOffset] = static_cast<std::uint8_t>(today.tm_year & 0xFF);
  header_[kMdxUpdateDateOffset + 1] = static_cast<std::uint8_t>(today.tm_mon + 1);
  header_[kMdxUpdateDateOffset + 2] = static_cast<std::uint8_t>(today.tm_mday);
  // Blocks larger than 2048 bytes reserve more than header_ holds; the remainder is written as
  // zeros.
  std::vector<std::uint8_t> block(
      static_cast<std::size_t>(RoundUpPages(kMdxHeaderSize, original_.block_bytes)) *
          kIndexPageSize,
      0);
  std::memcpy(block.data(), header_.data(), kMdxHeaderSize);
  TS_RETURN_IF_ERROR(out_.WriteAt(0, block.data(), block.size()));
  return out_.Truncate(std::uint64_t{next_page_} * kIndexPageSize);
}

}  // namespace engine::dbase
