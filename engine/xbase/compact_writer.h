// Writes FoxPro's compact indexes in the layout FoxPro writes
// (docs/formats/cdx.md): a .CDX's file header at 0, its directory of tags
// at 1024, then each tag's header and its nodes; an .IDX's header at 0,
// then its nodes. Leaves pack their entries as FoxPro's do: bit widths
// from the key length and the highest record number, duplicate counts that
// stop at the previous key's trailing pad, and interior items that carry
// the last entry of their child. The entries stream through: each level of
// a tree keeps one open node and the node before it, which waits for its
// right sibling's offset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/env.h"
#include "engine/base/status.h"
#include "engine/xbase/compact_index.h"

namespace engine::xbase {

// Where a compact index's bytes go: space is reserved at the end of the
// file, in file order, and written once its content is known.
class NodeSink {
 public:
  virtual ~NodeSink() = default;
  // The offset of `bytes` more at the end. kNotSupported past 32-bit offsets.
  virtual Result<std::uint32_t> Reserve(std::size_t bytes) = 0;
  // REQUIRES: [offset, offset + size) reserved.
  virtual Status Write(std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) = 0;
};

// A sink in memory, whose first byte stands at offset `base`.
class MemorySink : public NodeSink {
 public:
  explicit MemorySink(std::uint32_t base = 0) : base_(base) {}
  Result<std::uint32_t> Reserve(std::size_t bytes) override;
  Status Write(std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) override;
  std::vector<std::uint8_t>& Bytes() { return bytes_; }

 private:
  std::uint32_t base_;
  std::vector<std::uint8_t> bytes_;
};

// A sink writing into `out` from offset 0, the reserved end in a buffer of
// 1 MB that goes out whole; a write behind it goes to the file directly.
class FileSink : public NodeSink {
 public:
  // `flushed`, when given, hears how many bytes are in the file each time
  // the buffer goes out.
  explicit FileSink(File& out, std::function<void(std::uint64_t)> flushed = nullptr);
  Result<std::uint32_t> Reserve(std::size_t bytes) override;
  Status Write(std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) override;
  // Writes what the buffer holds. REQUIRES: called after the last Write.
  Status Flush();

 private:
  File& out_;
  std::function<void(std::uint64_t)> flushed_;
  std::uint64_t base_ = 0;  // the file offset of buffer_[0]
  std::uint64_t end_ = 0;   // reserved so far
  std::vector<std::uint8_t> buffer_;
};

// Writes a compact index file through a sink, from offset 0: BeginTag,
// the tag's entries in index order through Add, EndTag, for each tag;
// then Finish.
class CompactFileWriter {
 public:
  ~CompactFileWriter();
  CompactFileWriter(CompactFileWriter&&) noexcept;

  // A .CDX whose file header is `file_header` (as read; kept but for the
  // root, the free list and the change counter, which goes up by one) and
  // whose tags, in the order they will come, are named `names` (in the
  // directory, sorted by name). `highest_record` sizes the leaves' record
  // numbers.
  static Result<CompactFileWriter> Cdx(NodeSink& sink, std::vector<std::uint8_t> file_header,
                                       std::vector<std::string> names,
                                       std::uint32_t highest_record);
  // An .IDX: one tag, its header at 0.
  static Result<CompactFileWriter> Idx(NodeSink& sink, std::uint32_t highest_record);

  // `header`: the tag's own header (kCompactHeaderSize bytes, as read),
  // kept but for the root, the free list and the statistics.
  Status BeginTag(std::vector<std::uint8_t> header, std::uint16_t key_length,
                  std::uint8_t trailing_fill);
  // REQUIRES: entries in order of key bytes, then record number; `key`
  // holds the tag's key length.
  Status Add(const std::uint8_t* key, std::uint32_t record);
  Status EndTag();
  Status Finish();

 private:
  struct State;
  explicit CompactFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes FoxBASE's old uncompressed .IDX through a sink, from offset 0
// (docs/formats/idx.md): the header at 0, the root at 512 as FoxPro's own
// files have it, the other nodes as they fill. Every node holds up to
// 500 / (key length + 4) items of the whole key and a big-endian number:
// a record number in a leaf, in an interior node the offset of a child,
// whose last key the item carries.
class OldIdxWriter {
 public:
  ~OldIdxWriter();
  OldIdxWriter(OldIdxWriter&&) noexcept;

  // `header`: the index's header (kOldIdxHeaderSize bytes, as read), kept
  // but for the root, the free list and the end of the file.
  static Result<OldIdxWriter> Start(NodeSink& sink, std::vector<std::uint8_t> header);
  // REQUIRES: entries in order of key bytes, then record number.
  Status Add(const std::uint8_t* key, std::uint32_t record);
  Status Finish();

 private:
  struct State;
  explicit OldIdxWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct TagEntries {
  std::vector<std::uint8_t> header;
  std::uint16_t key_length = 0;
  std::uint8_t trailing_fill = ' ';
  // Sorted by key bytes, then record number.
  std::vector<std::pair<std::string, std::uint32_t>> entries;
};

// The bytes of a .CDX of `tags` named `names`, through CompactFileWriter.
Result<std::vector<std::uint8_t>> BuildCdx(const std::vector<std::uint8_t>& file_header,
                                           const std::vector<std::string>& names,
                                           const std::vector<TagEntries>& tags,
                                           std::uint32_t highest_record);

}  // namespace engine::xbase
