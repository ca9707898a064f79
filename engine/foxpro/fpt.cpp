#include "engine/foxpro/fpt.h"

#include <algorithm>
#include <vector>

#include "engine/base/byte_order.h"

namespace engine::foxpro {

Result<std::uint32_t> FptBlockSize(xbase::WindowReader& memo) {
  if (memo.Size() < kFptHeaderSize) {
    return Status::Corrupt(kCorruptMemo, memo.Path(), memo.Size(),
                           "the memo file ends inside its 512-byte header");
  }
  std::uint8_t size_bytes[2];
  TS_RETURN_IF_ERROR(memo.Read(kFptBlockSizeOffset, size_bytes, 2));
  const std::uint32_t size = GetBe16(size_bytes);
  if (size == 0) {
    return Status::Corrupt(kCorruptMemo, memo.Path(), kFptBlockSizeOffset, "block size 0");
  }
  return size;
}

std::uint32_t FirstMemoBlock(std::uint32_t block_size) {
  return static_cast<std::uint32_t>((kFptHeaderSize + block_size - 1) / block_size);
}

Result<std::uint64_t> FptMemoBytes(xbase::WindowReader& memo, std::uint32_t block_size,
                                   std::uint32_t block, const xbase::MemoPlace& where) {
  const std::uint64_t start = std::uint64_t{block} * block_size;
  if (block < FirstMemoBlock(block_size)) {
    return Status::Corrupt(kCorruptMemo, memo.Path(), start,
                           where.Text() + " points to memo block " + std::to_string(block) +
                               ", inside the memo file's header");
  }
  if (start + kFptMemoLeadSize > memo.Size()) {
    return Status::Corrupt(kCorruptMemo, memo.Path(), start,
                           where.Text() + " points to memo block " + std::to_string(block) +
                               ", past the end of the file (" + std::to_string(memo.Size()) +
                               " bytes)");
  }
  std::uint8_t lead[kFptMemoLeadSize];
  TS_RETURN_IF_ERROR(memo.Read(start, lead, sizeof lead));
  const std::uint64_t length = kFptMemoLeadSize + std::uint64_t{GetBe32(lead + 4)};
  if (start + length > memo.Size()) {
    return Status::Corrupt(kCorruptMemo, memo.Path(), start + 4,
                           where.Text() + ": memo block " + std::to_string(block) + " declares " +
                               std::to_string(length - kFptMemoLeadSize) +
                               " bytes, past the end of the file");
  }
  return length;
}

Status FptCompactor::Start() {
  std::vector<std::uint8_t> header(kFptHeaderSize);
  TS_RETURN_IF_ERROR(in_.Read(0, header.data(), header.size()));
  TS_RETURN_IF_ERROR(out_.Append(header.data(), header.size()));
  const std::uint64_t first = std::uint64_t{FirstMemoBlock(block_size_)} * block_size_;
  return out_.AppendZeros(static_cast<std::size_t>(first - kFptHeaderSize));
}

Result<std::uint32_t> FptCompactor::Copy(std::uint32_t block, const xbase::MemoPlace& where) {
  TS_ASSIGN_OR_RETURN(std::uint64_t n, FptMemoBytes(in_, block_size_, block, where));
  const std::uint64_t new_start = out_.Position();
  TS_RETURN_IF_ERROR(xbase::CopyBytes(in_, out_, std::uint64_t{block} * block_size_, n));
  return xbase::EndMemo(out_, new_start, block_size_, in_.Path());
}

Status FptCompactor::Finish() {
  std::uint8_t next[4];
  PutBe32(next, static_cast<std::uint32_t>(out_.Position() / block_size_));
  return out_.Patch(kFptNextFreeOffset, next, sizeof next);
}

}  // namespace engine::foxpro
