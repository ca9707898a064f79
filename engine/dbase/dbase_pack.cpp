// Pack of a dBASE table: the live records into a new .DBF, their memos into
// a new, compacted .DBT, the indexes rebuilt from the new .DBF, all replaced
// in one FamilyCommit. The byte layouts are in dbf_header.h and
// docs/formats/dbf.md, which also says how the oddities of real files are
// treated.
//
// Both files are streamed through fixed-size buffers, so memory stays the
// same whatever the size of the table or its memos.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/names.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/dbase_family.h"
#include "engine/dbase/dbf_header.h"
#include "engine/dbase/index_rebuild.h"
#include "engine/dbase/nearby_indexes.h"
#include "engine/dbase/fox_indexes.h"
#include "engine/storage/early_sync.h"
#include "engine/storage/family_commit.h"
#include "engine/xbase/memo_pointer.h"
#include "engine/xbase/stream_io.h"

namespace engine::dbase {
namespace {

using xbase::BufferedWriter;
using xbase::MemoField;
using xbase::WindowReader;

// Memos are read through a smaller window: in a table whose memos were
// rewritten they lie in no particular order, and each miss refills it.
constexpr std::size_t kMemoWindowSize = 128 << 10;

bool IsMemoType(char type) { return type == 'M' || type == 'B' || type == 'G'; }

// Copies the memos that live records point to into a new memo file, in
// record order, each starting on a block boundary.
class MemoCompactor {
 public:
  MemoCompactor(WindowReader& in, BufferedWriter& out, std::uint32_t block_size)
      : in_(in), out_(out), block_size_(block_size) {}

  // Block 0: the old header block, unchanged until Finish sets the next
  // free block.
  Status Start() {
    std::vector<std::uint8_t> header(block_size_, 0);
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, in_.Size()));
    TS_RETURN_IF_ERROR(in_.Read(0, header.data(), have));
    return out_.Append(header.data(), header.size());
  }

  // Copies the memo at `block` and answers its block in the new file.
  // `where` names the record for a failure's detail.
  Result<std::uint32_t> Copy(std::uint32_t block, const xbase::MemoPlace& where) {
    const std::uint64_t start = std::uint64_t{block} * block_size_;
    if (start >= in_.Size()) {
      return Status::Corrupt(kCorruptMemo, in_.Path(), start,
                             where.Text() + " points to memo block " + std::to_string(block) +
                                 ", past the end of the file (" + std::to_string(in_.Size()) +
                                 " bytes)");
    }
    const std::uint64_t new_block_pos = out_.Position();
    std::uint8_t lead[kMemoLeadSize] = {};
    const std::size_t lead_have =
        static_cast<std::size_t>(std::min<std::uint64_t>(kMemoLeadSize, in_.Size() - start));
    TS_RETURN_IF_ERROR(in_.Read(start, lead, lead_have));
    if (lead_have == kMemoLeadSize && std::memcmp(lead, kMemoLeadMark, 4) == 0) {
      // Level 4 and 7: the lead's length counts the lead too.
      const std::uint64_t length = std::max<std::uint32_t>(GetLe32(lead + 4), kMemoLeadSize);
      if (start + length > in_.Size()) {
        return Status::Corrupt(kCorruptMemo, in_.Path(), start + 4,
                               where.Text() + ": memo block " + std::to_string(block) + " declares " +
                                   std::to_string(length) + " bytes, past the end of the file");
      }
      TS_RETURN_IF_ERROR(CopyRange(start, length));
    } else {
      TS_RETURN_IF_ERROR(CopyTerminated(start));
    }
    // The memo's block and the next free block, which the header keeps,
    // must both fit 32 bits.
    return xbase::EndMemo(out_, new_block_pos, block_size_, in_.Path());
  }

  // Sets the next free block in the new header.
  Status Finish() {
    std::uint8_t next[4];
    PutLe32(next, static_cast<std::uint32_t>(out_.Position() / block_size_));
    return out_.Patch(kMemoNextFreeOffset, next, sizeof next);
  }

 private:
  Status CopyRange(std::uint64_t offset, std::uint64_t n) {
    return xbase::CopyBytes(in_, out_, offset, n);
  }


  // Level 3: the memo runs to its 0x1A 0x1A (binary memos may hold single
  // 0x1A bytes). Without that mark it runs to its first 0x1A or to the end
  // of the file, as readers take it; the copy gets the mark.
  Status CopyTerminated(std::uint64_t start) {
    std::uint64_t pos = start;
    std::optional<std::uint64_t> first_mark;
    bool previous_mark = false;
    while (true) {
      TS_ASSIGN_OR_RETURN(auto span, in_.Span(pos));
      if (span.second == 0) break;
      for (std::size_t i = 0; i < span.second; ++i) {
        if (span.first[i] == kEndOfFile) {
          if (previous_mark) return CopyRange(start, pos + i + 1 - start);
          if (!first_mark) first_mark = pos + i;
          previous_mark = true;
        } else {
          previous_mark = false;
        }
      }
      pos += span.second;
    }
    const std::uint64_t end = first_mark ? *first_mark : in_.Size();
    TS_RETURN_IF_ERROR(CopyRange(start, end - start));
    const std::uint8_t mark[2] = {kEndOfFile, kEndOfFile};
    return out_.Append(mark, sizeof mark);
  }

  WindowReader& in_;
  BufferedWriter& out_;
  std::uint32_t block_size_;
};

// The .DBT's block size: 512 for level 3 files, else the header's (512
// when the header leaves it 0).
Result<std::uint32_t> MemoBlockSize(WindowReader& memo, std::uint8_t version_byte) {
  if (version_byte == kVersionLevel3Memo) return kLevel3MemoBlockSize;
  if (memo.Size() < kMemoBlockSizeOffset + 2) {
    return Status::Corrupt(kCorruptMemo, memo.Path(), memo.Size(),
                           "the memo file ends inside its header");
  }
  std::uint8_t size_bytes[2];
  TS_RETURN_IF_ERROR(memo.Read(kMemoBlockSizeOffset, size_bytes, 2));
  const std::uint32_t size = GetLe16(size_bytes);
  if (size == 0) return kLevel3MemoBlockSize;
  if (size < 32) {
    return Status::Corrupt(kCorruptMemo, memo.Path(), kMemoBlockSizeOffset,
                           "block size " + std::to_string(size) + " is too small to hold the header");
  }
  return size;
}

void SetToday(std::uint8_t* date) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  date[0] = static_cast<std::uint8_t>(std::min(local.tm_year, 255));
  date[1] = static_cast<std::uint8_t>(local.tm_mon + 1);
  date[2] = static_cast<std::uint8_t>(local.tm_mday);
}

}  // namespace

Status PackTable(Env& env, LockedTable& table, bool regenerate_indexes) {
  if (!table.file) return Status::Error(kInvalidParameter, table.path + ": the table is not open");
  File& source = *table.file;
  TS_ASSIGN_OR_RETURN(TableDescription description, ProbeDbf(source));
  TS_ASSIGN_OR_RETURN(Family family, LoadFamily(env, table.path));
  // Every index file beside the table that the renumbered records would
  // leave wrong is rebuilt with it, or the pack is refused.
  TS_RETURN_IF_ERROR(FindNearbyIndexes(env, description, &family, table.options));
  TS_RETURN_IF_ERROR(CheckPackLeavesNoIndexBehind(family));
  TS_ASSIGN_OR_RETURN(std::vector<xbase::CompactRebuild> fox_indexes,
                      PlanFoxProIndexes(env, description, family, table.options));
  const std::string& dbf_path = table.path;
  // The order of the indexes' character keys is read from the table as it
  // is, before the pack renumbers its records.
  std::optional<CharacterKeys> key_order;
  if (regenerate_indexes) {
    TS_ASSIGN_OR_RETURN(key_order,
                        DecideCharacterKeys(env, source, description, family, table.options));
  }
  const std::uint64_t header_length = description.header_length;
  const std::uint64_t record_length = description.record_length;

  std::vector<MemoField> memo_fields;
  {
    std::size_t offset = 1;
    for (const FieldInfo& field : description.fields) {
      if (IsMemoType(field.type) && (field.length == 10 || field.length == 4)) {
        memo_fields.push_back({field.name, offset, field.length});
      } else if (IsMemoType(field.type) && !(field.type == 'B' && field.length == 8)) {
        // Only a double ('B', 8 bytes) shares a memo type letter; any other
        // width may still point into the memo file the pack compacts.
        return Status::Error(kCorruptHeader, dbf_path + ": memo field " + field.name + " (type " +
                                                 field.type + ") has length " +
                                                 std::to_string(field.length) +
                                                 "; 10 or 4 expected");
      }
      offset += field.length;
    }
  }

  std::string memo_path;
  std::unique_ptr<File> memo_file;
  std::optional<WindowReader> memo_in;
  std::uint32_t block_size = kLevel3MemoBlockSize;
  if (!memo_fields.empty() && family.dbt) {
    memo_path = *family.dbt;
    TS_ASSIGN_OR_RETURN(memo_file, env.Open(memo_path, OpenMode::kRead));
    TS_ASSIGN_OR_RETURN(const std::uint64_t memo_size, memo_file->Size());
    memo_in.emplace(*memo_file, memo_size, kMemoWindowSize);
    TS_ASSIGN_OR_RETURN(block_size, MemoBlockSize(*memo_in, description.version_byte));
  }

  std::vector<std::uint8_t> header(header_length);
  TS_RETURN_IF_ERROR(ReadExactly(source, 0, header.data(), header.size(), "table header"));
  SetToday(header.data() + kLastUpdateOffset);

  FamilyCommit commit(env, dbf_path);
  TS_ASSIGN_OR_RETURN(File* new_dbf, commit.Stage(dbf_path));
  BufferedWriter dbf_out(*new_dbf);
  TS_RETURN_IF_ERROR(dbf_out.Append(header.data(), header.size()));

  File* new_memo = nullptr;
  std::optional<BufferedWriter> memo_out;
  std::optional<MemoCompactor> memos;
  if (memo_in) {
    TS_ASSIGN_OR_RETURN(new_memo, commit.Stage(memo_path));
    memo_out.emplace(*new_memo);
    memos.emplace(*memo_in, *memo_out, block_size);
    TS_RETURN_IF_ERROR(memos->Start());
  }

  // Every record of the table: past the header's count too, as far as the
  // records there can be told apart (ForEachRecord). With the indexes
  // rebuilt, the records are announced on `feed` as they reach the file.
  xbase::CopyMemo copy_memo;
  if (memos) {
    copy_memo = [&](std::uint32_t block, const xbase::MemoPlace& where) { return memos->Copy(block, where); };
  }
  RecordFeed feed;
  const EngineOptions& options = table.options;
  EarlySync early_sync(options);
  std::uint64_t synced = 0;  // bytes of the new table when a sync last began
  std::uint64_t kept = 0;
  const auto write_records = [&]() -> Status {
    TS_RETURN_IF_ERROR(ForEachRecord(
        source, description, RecordScope::kAll,
        [&](std::uint64_t number, std::uint8_t* record) -> Status {
          if (EngineOptions::ReportsAt(number)) {
            options.Report(ProgressStep::kWritingTable, number, description.record_count);
          }
          if (record[0] == kRecordDeleted) return Status::Ok();
          const std::uint64_t at = header_length + (number - 1) * record_length;
          TS_RETURN_IF_ERROR(xbase::MoveMemos(record, number, at, memo_fields, dbf_path, ".DBT",
                                              copy_memo));
          ++kept;
          const std::uint64_t flushed = dbf_out.Flushed();
          TS_RETURN_IF_ERROR(dbf_out.Append(record, record_length));
          if (dbf_out.Flushed() != flushed) {
            if (regenerate_indexes) {
              feed.Publish((dbf_out.Flushed() - header_length) / record_length);
            }
            // The disk takes the new files behind the writer.
            if (dbf_out.Flushed() >= synced + options.sync_behind_bytes) {
              synced = dbf_out.Flushed();
              std::vector<File*> written = {new_dbf};
              if (new_memo != nullptr) written.push_back(new_memo);
              early_sync.StartIfIdle(std::move(written));
            }
          }
          return Status::Ok();
        }));
    if (kept > 0xFFFFFFFFu) {
      return Status::Error(kNotSupported, dbf_path + ": more than 2^32 - 1 records");
    }
    const std::uint8_t end = kEndOfFile;
    TS_RETURN_IF_ERROR(dbf_out.Append(&end, 1));
    std::uint8_t count[4];
    PutLe32(count, static_cast<std::uint32_t>(kept));
    TS_RETURN_IF_ERROR(dbf_out.Patch(kRecordCountOffset, count, sizeof count));
    TS_RETURN_IF_ERROR(dbf_out.Flush());
    feed.Publish(kept);
    if (memos) {
      TS_RETURN_IF_ERROR(memos->Finish());
      TS_RETURN_IF_ERROR(memo_out->Flush());
    }
    // Large files go to the disk while the indexes are built; small ones
    // are left to the commit.
    const std::uint64_t written_bytes =
        dbf_out.Position() + (memo_out ? memo_out->Position() : 0);
    if (regenerate_indexes && early_sync.Large(written_bytes)) {
      std::vector<File*> written = {new_dbf};
      if (new_memo != nullptr) written.push_back(new_memo);
      early_sync.Start(std::move(written));
    }
    return Status::Ok();
  };
  if (regenerate_indexes) {
    // Keyed as they are written: the kept records, at most as many as now.
    TS_RETURN_IF_ERROR(StageIndexesWhileWriting(env, *new_dbf, description, family, *key_order,
                                                commit, feed, write_records, options));
  } else {
    TS_RETURN_IF_ERROR(write_records());
  }
  if (!fox_indexes.empty()) {
    TableDescription packed = description;
    packed.record_count = static_cast<std::uint32_t>(kept);
    TS_RETURN_IF_ERROR(StageFoxProIndexes(*new_dbf, packed, fox_indexes, commit, options));
  }

  TS_RETURN_IF_ERROR(early_sync.Wait());
  // The new table is locked before it takes the old one's place, so that no
  // other opener slips in between.
  TS_RETURN_IF_ERROR(new_dbf->TryLock(LockMode::kExclusive));
  options.Report(ProgressStep::kCommitting, 0, 0);
  TS_RETURN_IF_ERROR(commit.Commit());
  table.file = commit.TakeFile(dbf_path);
  if (!table.file) {
    return Status::Error(kIoError, dbf_path + ": the packed table could not be kept open");
  }
  return key_order ? RebuildSucceeded(*key_order, family) : Status::Ok();
}

}  // namespace engine::dbase
