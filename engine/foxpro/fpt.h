// The FoxPro memo file (.FPT; .DCT beside a .DBC). All its integers are
// big-endian.
//
//   header (512 bytes):
//        0    4 the next free block
//        6    2 block size in bytes
//   a memo, starting on a block boundary past the header:
//        0    4 type: 0 picture, 1 text, 2 object
//        4    4 length of the data
//        8    n the data
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/status.h"
#include "engine/xbase/memo_pointer.h"
#include "engine/xbase/stream_io.h"

namespace engine::foxpro {

inline constexpr std::size_t kFptHeaderSize = 512;
inline constexpr std::size_t kFptNextFreeOffset = 0;
inline constexpr std::size_t kFptBlockSizeOffset = 6;
inline constexpr std::size_t kFptMemoLeadSize = 8;

// The block size of the memo file; kCorruptMemo naming the offset for a
// file shorter than its header or a block size of 0.
Result<std::uint32_t> FptBlockSize(xbase::WindowReader& memo);

// The block where the first memo may start, past the header.
std::uint32_t FirstMemoBlock(std::uint32_t block_size);

// The bytes of the memo at `block` (its 8-byte lead and its data), checked
// to lie within the file past the header; kCorruptMemo naming the file, the
// offset and `where` (the record and field) otherwise.
Result<std::uint64_t> FptMemoBytes(xbase::WindowReader& memo, std::uint32_t block_size,
                                   std::uint32_t block, const xbase::MemoPlace& where);

// Copies the memos that live records point to into a new memo file, in
// record order, each on a block boundary, keeping the block size and each
// memo's type and bytes.
class FptCompactor {
 public:
  FptCompactor(xbase::WindowReader& in, xbase::BufferedWriter& out, std::uint32_t block_size)
      : in_(in), out_(out), block_size_(block_size) {}

  // The old header, then zeros up to the first memo block.
  Status Start();
  // Copies the memo at `block`; answers its block in the new file.
  Result<std::uint32_t> Copy(std::uint32_t block, const xbase::MemoPlace& where);
  // Sets the next free block in the new header.
  Status Finish();

 private:
  xbase::WindowReader& in_;
  xbase::BufferedWriter& out_;
  std::uint32_t block_size_;
};

}  // namespace engine::foxpro
