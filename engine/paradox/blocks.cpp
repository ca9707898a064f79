// Block files: header checks, the chain walk and the block writer. Layout in
// db_header.h; what real files do in docs/formats/paradox-db.md.
#include "engine/paradox/blocks.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/paradox/db_header.h"
#include "engine/paradox/px_format.h"

namespace engine::paradox {
namespace {

// Bytes gathered before one write, and read at once along a chain.
constexpr std::uint32_t kBatchBytes = 1u << 20;
// What a read costs beyond the bytes it copies, in bytes copied.
constexpr std::size_t kReadCostBytes = 12u << 10;

std::string N(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::uint16_t AddDataSize(std::uint32_t count, std::uint16_t record_size) {
  // (count - 1) x record size; an empty block holds minus one record.
  const std::int32_t size = (static_cast<std::int32_t>(count) - 1) * record_size;
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(size));
}

Result<BlockFileHeader> ParseBlockFileHeader(const std::string& path, const std::uint8_t* bytes,
                                             std::size_t n, std::uint64_t file_size) {
  if (n < kFixedPartSize) {
    return Status::Corrupt(kCorruptHeader, path, n, "the file ends inside the fixed header");
  }
  BlockFileHeader h;
  h.record_size = GetLe16(bytes + kRecordSizeOffset);
  h.header_size = GetLe16(bytes + kHeaderSizeOffset);
  h.file_type = bytes[kFileTypeOffset];
  const std::uint8_t code = bytes[kBlockSizeCodeOffset];
  h.block_size = BlockSizeCode(code * 1024u) == code && code != 0 ? code * 1024u : 0;
  h.record_count = GetLe32(bytes + kRecordCountOffset);
  h.used_blocks = GetLe16(bytes + kUsedBlocksOffset);
  h.file_blocks = GetLe16(bytes + kFileBlocksOffset);
  h.first_block = GetLe16(bytes + kFirstBlockOffset);
  h.last_block = GetLe16(bytes + kLastBlockOffset);

  if (h.block_size == 0) {
    return Status::Corrupt(kCorruptHeader, path, kBlockSizeCodeOffset,
                           "block size code " + N(code) + " is not 1, 2, 3, 4, 8, 16 or 32");
  }
  if (h.header_size < kFixedPartSize || h.header_size % kHeaderUnit != 0) {
    return Status::Corrupt(kCorruptHeader, path, kHeaderSizeOffset,
                           "header size " + N(h.header_size) + " is not a whole number of " +
                               N(kHeaderUnit) + "-byte units");
  }
  if (h.header_size > file_size) {
    return Status::Corrupt(kCorruptHeader, path, kHeaderSizeOffset,
                           "header size " + N(h.header_size) + " runs past the end of the file (" +
                               N(file_size) + " bytes)");
  }
  if (h.record_size == 0 || h.record_size > h.block_size - kBlockHeaderSize) {
    return Status::Corrupt(kCorruptHeader, path, kRecordSizeOffset,
                           "record size " + N(h.record_size) + " does not fit a block of " +
                               N(h.block_size) + " bytes");
  }
  const std::uint64_t data = file_size - h.header_size;
  if (data % h.block_size != 0) {
    const std::uint64_t whole = data / h.block_size;
    return Status::Corrupt(kCorruptFile, path, h.header_size + whole * h.block_size,
                           "the file ends inside block " + N(whole + 1) + " (blocks of " +
                               N(h.block_size) + " bytes after a header of " +
                               N(h.header_size) + ")");
  }
  if (h.file_blocks > data / h.block_size) {
    return Status::Corrupt(kCorruptHeader, path, kFileBlocksOffset,
                           "the header counts " + N(h.file_blocks) + " blocks, the file holds " +
                               N(data / h.block_size));
  }
  if (h.first_block > h.file_blocks) {
    return Status::Corrupt(kCorruptFile, path, kFirstBlockOffset,
                           "first block " + N(h.first_block) + " lies beyond the " +
                               N(h.file_blocks) + " blocks of the file");
  }
  if (h.last_block > h.file_blocks) {
    return Status::Corrupt(kCorruptFile, path, kLastBlockOffset,
                           "last block " + N(h.last_block) + " lies beyond the " +
                               N(h.file_blocks) + " blocks of the file");
  }
  return h;
}

namespace {

// The 6-byte heads of every block of the file, read front to back in
// large reads; empty when the blocks cannot all be read so, and the walk
// then reads each head on its own.
std::vector<std::uint8_t> ReadAllHeads(File& file, const BlockFileHeader& header) {
  std::vector<std::uint8_t> heads;
  if (header.file_blocks < 64) return heads;
  heads.resize(static_cast<std::size_t>(header.file_blocks + 1u) * kBlockHeaderSize);
  const Status read = ReadBlocksInFileOrder(
      file, header, 1, header.file_blocks, [&](std::uint32_t block, const std::uint8_t* bytes) {
        std::memcpy(heads.data() + static_cast<std::size_t>(block) * kBlockHeaderSize, bytes,
                    kBlockHeaderSize);
      });
  if (!read.IsOk()) return {};
  return heads;
}

}  // namespace

Result<Chain> WalkChain(File& file, const std::string& path, const BlockFileHeader& header) {
  const std::vector<std::uint8_t> heads = ReadAllHeads(file, header);
  Chain chain;
  std::vector<bool> seen(header.file_blocks + 1u, false);
  const std::uint32_t capacity = header.Capacity();
  std::uint32_t block = header.first_block;
  std::uint64_t pointer_at = kFirstBlockOffset;  // where `block` was read from
  std::uint32_t previous = 0;
  while (block != 0) {
    if (block > header.file_blocks) {
      return Status::Corrupt(kCorruptFile, path, pointer_at,
                             "block pointer " + N(block) + " lies beyond the " +
                                 N(header.file_blocks) + " blocks of the file");
    }
    if (seen[block]) {
      return Status::Corrupt(kCorruptFile, path, pointer_at,
                             "the block chain returns to block " + N(block) + ": a cycle");
    }
    seen[block] = true;
    const std::uint64_t at = header.BlockOffset(block);
    std::uint8_t head[kBlockHeaderSize];
    if (!heads.empty()) {
      std::memcpy(head, heads.data() + static_cast<std::size_t>(block) * kBlockHeaderSize,
                  sizeof head);
    } else {
      TS_RETURN_IF_ERROR(ReadExactly(file, at, head, sizeof head, "a block head"));
    }
    const std::uint16_t back = GetLe16(head + 2);
    if (back != previous) {
      return Status::Corrupt(kCorruptFile, path, at + 2,
                             "block " + N(block) + " points back to block " + N(back) +
                                 ", the chain came from block " + N(previous));
    }
    const auto add = static_cast<std::int16_t>(GetLe16(head + 4));
    std::uint32_t count = 0;
    if (add >= 0) {
      if (add % header.record_size != 0 ||
          static_cast<std::uint32_t>(add / header.record_size) + 1 > capacity) {
        return Status::Corrupt(kCorruptFile, path, at + 4,
                               "block " + N(block) + " claims " + N(add) +
                                   " bytes of records after the first, which is no whole number "
                                   "of " + N(header.record_size) + "-byte records within " +
                                   N(capacity) + " records");
      }
      count = static_cast<std::uint32_t>(add / header.record_size) + 1;
    }
    chain.blocks.push_back(static_cast<std::uint16_t>(block));
    chain.counts.push_back(static_cast<std::uint16_t>(count));
    chain.records += count;
    previous = block;
    pointer_at = at;
    block = GetLe16(head);
  }
  if (chain.records != header.record_count) {
    return Status::Corrupt(kCorruptFile, path, kRecordCountOffset,
                           "the header counts " + N(header.record_count) +
                               " records, the block chain holds " + N(chain.records));
  }
  return chain;
}

Status ReadBlocksInFileOrder(File& file, const BlockFileHeader& header, std::uint32_t first,
                             std::uint32_t last,
                             const std::function<void(std::uint32_t, const std::uint8_t*)>& visit) {
  const std::uint32_t per_read = std::max<std::uint32_t>(1, kBatchBytes / header.block_size);
  LargeBuffer run;
  run.Reserve(static_cast<std::size_t>(per_read) * header.block_size);
  for (std::uint32_t from = first; from <= last; from += per_read) {
    const std::uint32_t n = std::min<std::uint32_t>(per_read, last - from + 1);
    TS_RETURN_IF_ERROR(ReadExactly(file, header.BlockOffset(from), run.data(),
                                   static_cast<std::size_t>(n) * header.block_size,
                                   "a run of blocks"));
    for (std::uint32_t i = 0; i < n; ++i) {
      visit(from + i, run.data() + static_cast<std::size_t>(i) * header.block_size);
    }
  }
  return Status::Ok();
}

Status ReadBlock(File& file, const BlockFileHeader& header, std::uint32_t block,
                 std::uint8_t* buffer) {
  return ReadExactly(file, header.BlockOffset(block), buffer, header.block_size, "a block");
}

ChainReader::ChainReader(File& file, const BlockFileHeader& header, const Chain& chain,
                         const EngineOptions& options, std::size_t window_bytes)
    : file_(file), header_(header), chain_(chain), window_bytes_(window_bytes) {
  if (window_bytes_ == 0) {
    window_bytes_ = std::clamp(chain.blocks.size() * header.block_size / 2,
                               options.least_window_bytes,
                               std::max(options.least_window_bytes, options.most_window_bytes));
  }
  std::size_t jumps = 0;
  for (std::size_t i = 1; i < chain.blocks.size(); ++i) {
    if (chain.blocks[i] != chain.blocks[i - 1] + 1) ++jumps;
  }
  windowed_ = jumps > chain.blocks.size() / 8;
  if (windowed_) options.Took(&PathsTaken::windowed_chain);
}

Result<const std::uint8_t*> ChainReader::Block(std::size_t at) {
  if (at < run_first_ || at >= run_first_ + run_blocks_) {
    TS_RETURN_IF_ERROR(windowed_ ? ReadWindow(at) : ReadRun(at));
  }
  return run_.data() + (at - run_first_) * header_.block_size;
}

Status ChainReader::ReadRun(std::size_t at) {
  const std::size_t most = std::max<std::size_t>(1, kBatchBytes / header_.block_size);
  std::size_t n = 1;
  while (n < most && at + n < chain_.blocks.size() &&
         chain_.blocks[at + n] == chain_.blocks[at] + n) {
    ++n;
  }
  TS_RETURN_IF_ERROR(ReadExactly(file_, header_.BlockOffset(chain_.blocks[at]),
                                 run_.Reserve(n * header_.block_size), n * header_.block_size,
                                 "a run of blocks"));
  run_first_ = at;
  run_blocks_ = n;
  return Status::Ok();
}

Status ChainReader::ReadWindow(std::size_t at) {
  const std::size_t size = header_.block_size;
  const std::size_t n = std::min(chain_.blocks.size() - at, std::max<std::size_t>(1, window_bytes_ / size));
  run_.Reserve(n * size);
  run_first_ = at;
  run_blocks_ = 0;  // nothing valid until the window is read
  // The window's blocks in file order, with their places in it.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> wanted(n);
  for (std::size_t i = 0; i < n; ++i) {
    wanted[i] = {chain_.blocks[at + i], static_cast<std::uint32_t>(i)};
  }
  std::sort(wanted.begin(), wanted.end());
  const std::size_t per_read = std::max<std::size_t>(1, kBatchBytes / size);
  for (std::size_t first = 0; first < wanted.size();) {
    // The blocks of the window among the next per_read blocks of the file.
    const std::uint32_t low = wanted[first].first;
    std::size_t last = first;
    while (last < wanted.size() && wanted[last].first < low + per_read) ++last;
    const std::size_t span = wanted[last - 1].first - low + 1;
    // One read for the span, or one for each block: a read of its own
    // costs about as much as copying kReadCostBytes more.
    if ((last - first) * (size + kReadCostBytes) >= span * size) {
      TS_RETURN_IF_ERROR(ReadExactly(file_, header_.BlockOffset(low),
                                     scratch_.Reserve(span * size), span * size,
                                     "a run of blocks"));
      for (std::size_t k = first; k < last; ++k) {
        std::memcpy(run_.data() + std::size_t{wanted[k].second} * size,
                    scratch_.data() + std::size_t{wanted[k].first - low} * size, size);
      }
    } else {
      for (std::size_t k = first; k < last; ++k) {
        TS_RETURN_IF_ERROR(ReadExactly(file_, header_.BlockOffset(wanted[k].first),
                                       run_.data() + std::size_t{wanted[k].second} * size, size,
                                       "a block"));
      }
    }
    first = last;
  }
  run_blocks_ = n;
  return Status::Ok();
}

BlockWriter::BlockWriter(File& out, std::uint32_t header_size, std::uint32_t block_size,
                         std::uint16_t record_size, BlockDone on_block)
    : out_(out),
      header_size_(header_size),
      block_size_(block_size),
      record_size_(record_size),
      capacity_((block_size - kBlockHeaderSize) / record_size),
      on_block_(std::move(on_block)),
      batch_blocks_(std::max<std::uint32_t>(1, kBatchBytes / block_size)),
      // Left uninitialised: a block is written record by record and the rest
      // of it cleared when it is closed, so a small file touches no more of
      // it than it needs.
      batch_(new std::uint8_t[static_cast<std::size_t>(batch_blocks_) * block_size]) {}

Status BlockWriter::Room() {
  if (open_count_ == capacity_ || blocks_ == 0) {
    if (blocks_ != 0) TS_RETURN_IF_ERROR(CloseBlock(true));
    if (blocks_ == kMaxBlocks) {
      return Status::Error(kInvalidParameter,
                           "the records need more than " + N(kMaxBlocks) + " blocks of " +
                               N(block_size_) + " bytes");
    }
    ++blocks_;
    open_ = batch_.get() + static_cast<std::size_t>(batch_used_) * block_size_;
    open_count_ = 0;
  }
  return Status::Ok();
}

Status BlockWriter::Add(const std::uint8_t* record) {
  TS_RETURN_IF_ERROR(Room());
  std::memcpy(open_ + kBlockHeaderSize + open_count_ * record_size_, record, record_size_);
  ++open_count_;
  ++records_;
  return Status::Ok();
}

Status BlockWriter::AddRecords(const std::uint8_t* records, std::uint32_t count) {
  while (count != 0) {
    TS_RETURN_IF_ERROR(Room());
    const std::uint32_t take = std::min(count, capacity_ - open_count_);
    std::memcpy(open_ + kBlockHeaderSize + open_count_ * record_size_, records,
                std::size_t{take} * record_size_);
    open_count_ += take;
    records_ += take;
    records += std::size_t{take} * record_size_;
    count -= take;
  }
  return Status::Ok();
}

Status BlockWriter::CloseBlock(bool more) {
  // What the records leave of the block is zeros.
  const std::size_t used = kBlockHeaderSize + std::size_t{open_count_} * record_size_;
  std::memset(open_ + used, 0, block_size_ - used);
  PutLe16(open_, static_cast<std::uint16_t>(more ? blocks_ + 1 : 0));
  PutLe16(open_ + 2, static_cast<std::uint16_t>(blocks_ - 1));
  PutLe16(open_ + 4, AddDataSize(open_count_, record_size_));
  if (on_block_) TS_RETURN_IF_ERROR(on_block_(blocks_, open_, open_count_));
  ++batch_used_;
  if (batch_used_ == batch_blocks_) return Flush();
  return Status::Ok();
}

Status BlockWriter::Flush() {
  if (batch_used_ == 0) return Status::Ok();
  const std::uint64_t at = header_size_ + static_cast<std::uint64_t>(batch_first_ - 1) * block_size_;
  TS_RETURN_IF_ERROR(
      out_.WriteAt(at, batch_.get(), static_cast<std::size_t>(batch_used_) * block_size_));
  batch_first_ += batch_used_;
  batch_used_ = 0;
  return Status::Ok();
}

Status BlockWriter::Finish() {
  if (blocks_ != 0) TS_RETURN_IF_ERROR(CloseBlock(false));
  return Flush();
}

}  // namespace engine::paradox
