// The block structure shared by every Paradox file of a family (.DB, .PX,
// .Xnn, .Ynn): a header, then fixed-size blocks chained in a list. The byte
// layout is in db_header.h and docs/formats/paradox-db.md.
//
// Reading checks every number it takes from disk against the file: block
// pointers inside the file, no block reached twice, back pointers that
// match, a record count per block that fits the block, and the header's
// record count equal to the chain's. Writing fills new blocks to capacity,
// in order, from block 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/env.h"
#include "engine/core/engine_options.h"
#include "engine/storage/large_buffer.h"
#include "engine/base/status.h"

namespace engine::paradox {

// What the fixed header of a block file says.
struct BlockFileHeader {
  std::uint16_t record_size = 0;
  std::uint16_t header_size = 0;
  std::uint8_t file_type = 0;
  std::uint32_t block_size = 0;
  std::uint32_t record_count = 0;
  std::uint16_t used_blocks = 0;
  std::uint16_t file_blocks = 0;
  std::uint16_t first_block = 0;
  std::uint16_t last_block = 0;

  std::uint64_t BlockOffset(std::uint32_t block) const {
    return header_size + static_cast<std::uint64_t>(block - 1) * block_size;
  }
  // Records a block can hold.
  std::uint32_t Capacity() const { return (block_size - 6) / record_size; }
};

// Parses and checks the fixed header of any block file: `bytes` holds the
// file's first `n` bytes (at least 0x58), `file_size` its length.
// Failure (kCorruptHeader or kCorruptFile, naming `path` and the offset):
// an unknown block size code, a record size a block cannot hold, a header
// size that is not a whole number of 2 KB units or runs past the end, a
// data area that ends inside a block, or more blocks in the header than in
// the file.
Result<BlockFileHeader> ParseBlockFileHeader(const std::string& path, const std::uint8_t* bytes,
                                             std::size_t n, std::uint64_t file_size);

// The data chain of a block file in chain order.
struct Chain {
  std::vector<std::uint16_t> blocks;  // block numbers
  std::vector<std::uint16_t> counts;  // records in each
  std::uint64_t records = 0;
};

// Walks the chain from the header's first block, reading each block's
// 6-byte head. Failure, kCorruptFile naming the file and the offset: a
// pointer outside the file, a block reached twice, a back pointer that does
// not name the block before, a record count the block cannot hold, a last
// block other than the header's, or a record total other than the header's.
Result<Chain> WalkChain(File& file, const std::string& path, const BlockFileHeader& header);

// Reads blocks `first` to `last` of the file front to back, 1 MB at a
// time, and hands each to `visit` with its number; the bytes are valid
// during the call.
Status ReadBlocksInFileOrder(File& file, const BlockFileHeader& header, std::uint32_t first,
                             std::uint32_t last,
                             const std::function<void(std::uint32_t, const std::uint8_t*)>& visit);

// Reads block `block` whole into `buffer` (header.block_size bytes).
Status ReadBlock(File& file, const BlockFileHeader& header, std::uint32_t block,
                 std::uint8_t* buffer);

// Reads the blocks of a chain in chain order, a run at a time: the blocks
// that follow each other in the file along the chain, up to 1 MB, come in
// one read into one reused buffer. (Memory touched for the first time is
// dear, so nothing larger is read at once.)
class ChainReader {
 public:
  // `file`, `header` and `options` must outlive the reader; `chain` comes
  // from WalkChain. A shuffled chain is held half its blocks at a time,
  // within the options' least and most window bytes; `window_bytes` other
  // than 0 sets the window. A larger window reads the file fewer times, but
  // its memory, touched afresh on every pack, costs more than reading a
  // mid-sized table once more from the page cache.
  ChainReader(File& file, const BlockFileHeader& header, const Chain& chain,
              const EngineOptions& options, std::size_t window_bytes = 0);

  // The bytes of block chain.blocks[at]; valid until the next call.
  Result<const std::uint8_t*> Block(std::size_t at);

 private:
  // A chain that mostly runs front to back is read a run of consecutive
  // blocks at a time. One whose blocks jump about is read a window of up
  // to window_bytes of its blocks at a time, in file order: each 1 MB of
  // the file that holds enough of the window's blocks in one read, the
  // others block by block; every block is placed in chain order.
  Status ReadRun(std::size_t at);
  Status ReadWindow(std::size_t at);

  File& file_;
  const BlockFileHeader& header_;
  const Chain& chain_;
  std::size_t window_bytes_;
  bool windowed_ = false;
  LargeBuffer run_;
  std::size_t run_first_ = 0;  // chain position of run_'s first block
  std::size_t run_blocks_ = 0;
  LargeBuffer scratch_;  // one read of the windowed path
};

// Writes records into the blocks of a new block file, each block filled to
// capacity before the next, chained 1, 2, 3, ... Writes go out in batches
// of about 1 MB; memory stays at one batch.
class BlockWriter {
 public:
  // Called once per finished block with its number, its bytes (6-byte head,
  // then the records) and its record count.
  using BlockDone =
      std::function<Status(std::uint16_t block, const std::uint8_t* bytes, std::uint32_t count)>;

  // `out` must outlive the writer. Block n goes to header_size + (n-1) x block_size.
  BlockWriter(File& out, std::uint32_t header_size, std::uint32_t block_size,
              std::uint16_t record_size, BlockDone on_block = nullptr);

  // Appends one record (record_size bytes). kInvalidParameter past 65535 blocks.
  Status Add(const std::uint8_t* record);
  // Appends `count` records that lie one after the other.
  Status AddRecords(const std::uint8_t* records, std::uint32_t count);
  // Writes what is buffered. REQUIRES: called once, after the last Add.
  Status Finish();

  std::uint16_t Blocks() const { return blocks_; }
  std::uint64_t Records() const { return records_; }

 private:
  // Makes room for a record: closes a full block and opens the next.
  Status Room();
  Status CloseBlock(bool more);
  Status Flush();

  File& out_;
  std::uint32_t header_size_;
  std::uint32_t block_size_;
  std::uint16_t record_size_;
  std::uint32_t capacity_;
  BlockDone on_block_;
  std::uint32_t batch_blocks_ = 0;         // blocks batch_ holds
  std::unique_ptr<std::uint8_t[]> batch_;  // blocks waiting to be written, the open one last
  std::uint32_t batch_used_ = 0;     // finished blocks in batch_
  std::uint32_t batch_first_ = 1;    // block number of batch_'s first block
  std::uint8_t* open_ = nullptr;     // the block being filled, within batch_
  std::uint32_t open_count_ = 0;
  std::uint16_t blocks_ = 0;         // blocks begun
  std::uint64_t records_ = 0;
};

// The 16-bit add-data size of a block head for `count` records.
std::uint16_t AddDataSize(std::uint32_t count, std::uint16_t record_size);

}  // namespace engine::paradox
